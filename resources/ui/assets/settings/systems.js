// The systems of the catalogue as switches: a system switched off leaves
// the Jobs page and is no longer checked. Systems that sign in with a key
// pair get a button that sets the key up.
import { h } from '../dom.js';
import { request } from '../api.js';
import { feedbackLine } from '../forms.js';

const AUTH_TEXT = { KAVROKerberos: 'Kerberos', PKI: 'key pair (PKI)', DravoGateway: 'cloud gateway' };

// The PKI dialog is its own module; a Vantrel without it still shows the
// rest of the page and says the button is not available.
async function openPkiKeyDialog(system, feedback, onDone) {
  let module;
  try {
    module = await import('./pki_dialog.js');
  } catch {
    feedback.failed(new Error('Setting up a PKI key is not available in this version of Vantrel.'));
    return;
  }
  if (typeof module.openPkiDialog !== 'function') {
    feedback.failed(new Error('Setting up a PKI key is not available in this version of Vantrel.'));
    return;
  }
  module.openPkiDialog({ system, onDone });
}

function systemRow(name, record, feedback, onChanged) {
  const id = `system-${name.replace(/[^\w-]/g, '_')}`;
  const toggle = h('input', { type: 'checkbox', role: 'switch', id, dataset: { system: name },
    'aria-describedby': `${id}-auth` });
  toggle.checked = record.active === true;
  toggle.addEventListener('change', async () => {
    const active = toggle.checked;
    toggle.disabled = true;
    feedback.busy(`${active ? 'Switching on' : 'Switching off'} ${name}…`);
    try {
      await request('/save-system-settings', { method: 'POST', json: [{ system: name, active }] });
      feedback.done(`${name} is ${active ? 'on: it appears on the Jobs page' : 'off: it no longer appears on the Jobs page'}.`);
      onChanged?.(name, active);
    } catch (error) {
      toggle.checked = !active;
      feedback.failed(error);
    } finally {
      toggle.disabled = false;
    }
  });
  const pki = record.auth_type === 'PKI'
    ? h('button', { type: 'button', class: 'secondary', dataset: { pkiSystem: name },
      onclick: () => openPkiKeyDialog(name, feedback, () => feedback.done(`The key for ${name} is set up.`)) },
    'PKI key…')
    : null;
  return h('li', { class: 'system-switch' },
    toggle, h('label', { for: id }, name),
    h('span', { class: 'hint', id: `${id}-auth` }, `${record.scheduler ?? ''} · ${AUTH_TEXT[record.auth_type] ?? record.auth_type ?? ''}`),
    pki);
}

export function systemSwitches({ onChanged } = {}) {
  const list = h('ul', { class: 'system-switches', id: 'system-switches' });
  const feedback = feedbackLine('systems-feedback');
  return {
    element: h('section', { class: 'panel', 'aria-labelledby': 'systems-title' },
      h('h2', { id: 'systems-title' }, 'Systems'),
      h('p', { class: 'hint' }, 'Switch on the systems you use. A system switched off is left out of the Jobs page.'),
      list, feedback.element),
    show(catalogue) {
      const systems = catalogue?.systems ?? {};
      list.replaceChildren(...Object.entries(systems).map(([name, record]) => systemRow(name, record, feedback, onChanged)));
    },
  };
}
