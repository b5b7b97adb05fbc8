// The two sides of a copy: the workstation or a system on each, and a
// path on each. Paths go to Vantrel as typed ("~" and $VARIABLES are
// expanded on the side they belong to).
import { h } from '../dom.js';
import { request } from '../api.js';

function pane(side, legend, systems, chosen) {
  const system = h('select', { name: `${side}-system`, 'aria-label': `${legend}: where` },
    h('option', { value: 'local' }, 'This workstation'),
    systems.map((name) => h('option', { value: name }, name)));
  system.value = chosen;
  const path = h('input', { name: `${side}-path`, 'aria-label': `${legend}: path`, autocomplete: 'off',
    spellcheck: 'false', placeholder: side === 'source' ? '/path/to/file or folder' : '~/destination' });
  const element = h('fieldset', { class: 'pane' }, h('legend', {}, legend),
    h('label', { class: 'field' }, h('span', {}, 'Where'), system),
    h('label', { class: 'field' }, h('span', {}, 'Path'), path));
  return { element, system, path, value: () => ({ system: system.value, path: path.value }) };
}

// `onStart(source, dest)` starts the copy; its failure's message is shown
// in the form.
export function transferForm({ systems, onStart }) {
  const source = pane('source', 'From', systems, 'local');
  const dest = pane('dest', 'To', systems, systems[0] ?? 'local');
  const feedback = h('p', { role: 'status', 'aria-live': 'polite', class: 'hint' });
  const swap = h('button', { type: 'button', class: 'secondary', onclick: () => {
    for (const key of ['system', 'path']) [source[key].value, dest[key].value] = [dest[key].value, source[key].value];
  } }, 'Swap sides');
  const form = h('form', { class: 'transfer-form', 'aria-label': 'Copy a file or folder', novalidate: true },
    h('div', { class: 'panes' }, source.element, dest.element),
    h('div', { class: 'form-actions' }, h('button', { type: 'submit' }, 'Start copy'), swap, feedback));

  const fail = (text, input) => {
    feedback.className = 'error';
    feedback.setAttribute('role', 'alert');
    feedback.textContent = text;
    input?.setAttribute('aria-invalid', 'true');
    input?.focus();
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    for (const input of form.querySelectorAll('[aria-invalid]')) input.removeAttribute('aria-invalid');
    feedback.setAttribute('role', 'status');
    if (!source.path.value.trim()) return fail('Give the path of the file or folder to copy.', source.path);
    if (!dest.path.value.trim()) return fail('Give the path to copy it to.', dest.path);
    if (source.system.value === 'local' && dest.system.value === 'local') {
      return fail('Both sides are this workstation: choose a system for one of them.', dest.system);
    }
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    feedback.className = 'hint';
    feedback.textContent = 'Checking the source…';
    try {
      await onStart(source.value(), dest.value());
      feedback.className = 'ok';
      feedback.textContent = 'Copy started: follow it below.';
    } catch (error) {
      fail(error.message);
    } finally {
      button.disabled = false;
    }
  });
  return { element: form };
}

export async function startTransfer(source, dest) {
  const answer = await request('/file-manager/transfer', { method: 'POST', json: { source, dest } });
  return answer?.results ?? {};
}
