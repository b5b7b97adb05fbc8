// The systems of the catalogue as switches: a system switched off leaves
// the Jobs page and is no longer checked. Systems that sign in with a key
// pair get a button that sets the key up.
import { h } from '../dom.js';
import { request } from '../api.js';
import { feedbackLine } from '../forms.js';
import { confirmDialog } from '../dialog.js';

const AUTH_TEXT = { KAVROKerberos: 'Kerberos', PKI: 'key pair (PKI)', DravoGateway: 'cloud gateway',
  UserKey: 'your ssh key (added by you)' };

// A system the user added can be probed again (after installing a program
// there, or a new key) and removed; the site's systems cannot.
function addedSystemButtons(name, record, feedback, onListChanged) {
  if (!record.added) return null;
  const probe = h('button', { type: 'button', class: 'secondary', dataset: { probeSystem: name } }, 'Probe again');
  probe.addEventListener('click', async () => {
    probe.disabled = true;
    feedback.busy(`Signing in to ${record.dns?.[0] ?? name} and probing ${name} again…`);
    try {
      const body = { name, host: record.dns?.[0] ?? '', user: record.user ?? '' };
      if (record.key_file) body.key_file = record.key_file;
      const answer = await request('/edit-system', { method: 'POST', json: body });
      feedback.done(`${name} probed again: ${answer.results.scheduler}, queues ${(answer.results.queues ?? []).join(', ')}.`);
      onListChanged?.();
    } catch (error) {
      feedback.failed(error);
    } finally {
      probe.disabled = false;
    }
  });
  const remove = h('button', { type: 'button', class: 'danger', dataset: { removeSystem: name, focusKey: `remove-${name}` } },
    'Remove…');
  remove.addEventListener('click', async () => {
    const sure = await confirmDialog({ title: `Remove ${name}?`, confirmLabel: `Remove ${name}`,
      text: `Vantrel forgets ${name} and its jobs on the Jobs page, and ends their tunnels here. Jobs still ` +
        `running on the cluster run until they end; Vantrel's tools stay in ~/.vantrel there.` });
    if (!sure) return;
    feedback.busy(`Removing ${name}…`);
    try {
      const answer = await request('/remove-system', { method: 'POST', json: { name } });
      const jobs = answer.results.jobs_forgotten;
      feedback.done(`${name} is removed${jobs ? ` (${jobs} job${jobs === 1 ? '' : 's'} forgotten)` : ''}.`);
      onListChanged?.();
    } catch (error) {
      feedback.failed(error);
    }
  });
  return h('span', { class: 'system-actions' }, probe, remove);
}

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

function systemRow(name, record, feedback, onChanged, onListChanged) {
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
    : addedSystemButtons(name, record, feedback, onListChanged);
  return h('li', { class: 'system-switch' },
    toggle, h('label', { for: id }, name),
    h('span', { class: 'hint', id: `${id}-auth` }, `${record.scheduler ?? ''} · ${AUTH_TEXT[record.auth_type] ?? record.auth_type ?? ''}`),
    pki);
}

export function systemSwitches({ onChanged, onListChanged } = {}) {
  const list = h('ul', { class: 'system-switches', id: 'system-switches' });
  const feedback = feedbackLine('systems-feedback');
  return {
    element: h('section', { class: 'panel', 'aria-labelledby': 'systems-title' },
      h('h2', { id: 'systems-title' }, 'Systems'),
      h('p', { class: 'hint' }, 'Switch on the systems you use. A system switched off is left out of the Jobs page.'),
      list, feedback.element),
    show(catalogue) {
      const systems = catalogue?.systems ?? {};
      list.replaceChildren(...Object.entries(systems).map(([name, record]) => systemRow(name, record, feedback, onChanged, onListChanged)));
    },
  };
}
