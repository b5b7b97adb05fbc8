// The two sides of a copy: the workstation or a system on each, a path on
// each, typed or picked from the folder browsed under it. Paths go to
// Vantrel as typed or picked ("~" and $VARIABLES are expanded on the side
// they belong to).
import { h } from '../dom.js';
import { request } from '../api.js';
import { feedbackLine, onSubmit } from '../forms.js';
import { folderBrowser } from './folder_browser.js';

// As many rows as the path has lines, so that a line break in a name shows.
const fitRows = (path) => { path.rows = Math.max(1, path.value.split('\n').length); };

// The path is a text area, not an input: an input drops line breaks, and a
// picked name may hold one. Enter still starts the copy.
function pathField(side, legend) {
  const path = h('textarea', { name: `${side}-path`, 'aria-label': `${legend}: path`, autocomplete: 'off',
    spellcheck: 'false', rows: 1, class: 'path-field',
    placeholder: side === 'source' ? '/path/to/file or folder' : '~/destination' });
  path.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    event.preventDefault();
    path.form?.requestSubmit();
  });
  path.addEventListener('input', () => fitRows(path));
  return path;
}

function pane(side, legend, systems, chosen) {
  const system = h('select', { name: `${side}-system`, 'aria-label': `${legend}: where` },
    h('option', { value: 'local' }, 'This workstation'),
    systems.map((name) => h('option', { value: name }, name)));
  system.value = chosen;
  const path = pathField(side, legend);
  const browser = folderBrowser({ side: legend, typed: () => path.value, onPick: (picked) => {
    path.value = picked;
    fitRows(path);
    path.removeAttribute('aria-invalid');
    path.focus();
  } });
  system.addEventListener('change', () => browser.showSystem(system.value));
  const element = h('fieldset', { class: 'pane' }, h('legend', {}, legend),
    h('label', { class: 'field' }, h('span', {}, 'Where'), system),
    h('label', { class: 'field' }, h('span', {}, 'Path'), path),
    browser.element);
  browser.showSystem(chosen);
  return { element, system, path, browser, value: () => ({ system: system.value, path: path.value }) };
}

// `onStart(source, dest)` starts the copy; its failure's message is shown
// in the form.
export function transferForm({ systems, onStart }) {
  const source = pane('source', 'From', systems, 'local');
  const dest = pane('dest', 'To', systems, systems[0] ?? 'local');
  const feedback = feedbackLine(undefined, { alertOnFailure: true });
  const swap = h('button', { type: 'button', class: 'secondary', onclick: () => {
    for (const key of ['system', 'path']) [source[key].value, dest[key].value] = [dest[key].value, source[key].value];
    for (const side of [source, dest]) {
      fitRows(side.path);
      side.browser.showSystem(side.system.value);
    }
  } }, 'Swap sides');
  const form = h('form', { class: 'transfer-form', 'aria-label': 'Copy a file or folder', novalidate: true },
    h('div', { class: 'panes' }, source.element, dest.element),
    h('div', { class: 'form-actions' }, h('button', { type: 'submit' }, 'Start copy'), swap, feedback.element));

  onSubmit(form, feedback, {
    check: () => {
      if (!source.path.value.trim()) return { message: 'Give the path of the file or folder to copy.', input: source.path };
      if (!dest.path.value.trim()) return { message: 'Give the path to copy it to.', input: dest.path };
      if (source.system.value === 'local' && dest.system.value === 'local') {
        return { message: 'Both sides are this workstation: choose a system for one of them.', input: dest.system };
      }
      return null;
    },
    busyText: () => 'Checking the source…',
    action: () => onStart(source.value(), dest.value()),
    doneText: 'Copy started: follow it below.',
  });
  return { element: form };
}

export async function startTransfer(source, dest) {
  const answer = await request('/file-manager/transfer', { method: 'POST', json: { source, dest } });
  return answer?.results ?? {};
}
