// Add your own cluster: a host of your ssh configuration (or a typed
// user@host), your key or your ssh agent, and a name. Vantrel signs in
// without a prompt, finds the scheduler, its queues and node types, copies
// its site tools there and puts the system on the Jobs page.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { feedbackLine, onSubmit } from '../forms.js';

function field(label, input, hint) {
  const id = `add-system-${input.name}`;
  input.id = id;
  return h('div', { class: 'field add-system-field' }, h('label', { for: id }, label), input,
    hint ? h('small', { class: 'hint', id: `${id}-hint` }, hint) : null);
}

const list = (items) => (items?.length ? items.join(', ') : 'none');

// What the answer of /add-system found, for the line under the form.
export function foundText(found) {
  const missing = Object.values(found.missing_programs ?? {}).flat();
  return `${found.system} is ready: ${found.scheduler}, queues ${list(found.queues)}, node types ` +
    `${list(found.node_types)}${found.accounts?.length ? `, accounts ${list(found.accounts)}` : ''} ` +
    `(checked in ${found.seconds} s). It is on the Jobs page.` +
    (missing.length ? ` Not installed there: ${[...new Set(missing)].join(', ')}.` : '');
}

export function addSystemForm({ onAdded } = {}) {
  const hosts = h('datalist', { id: 'add-system-hosts' });
  const name = h('input', { name: 'name', required: true, autocomplete: 'off', placeholder: 'MyCluster',
    'aria-describedby': 'add-system-name-hint' });
  const host = h('input', { name: 'host', required: true, list: 'add-system-hosts', autocomplete: 'off',
    placeholder: 'login.example.org', 'aria-describedby': 'add-system-host-hint' });
  const user = h('input', { name: 'user', autocomplete: 'off', 'aria-describedby': 'add-system-user-hint' });
  const keyFile = h('input', { name: 'key_file', autocomplete: 'off', placeholder: '/home/you/.ssh/id_ed25519',
    'aria-describedby': 'add-system-key_file-hint' });
  const feedback = feedbackLine('add-system-feedback', { alertOnFailure: true });
  const form = h('form', { class: 'add-system', 'aria-labelledby': 'add-system-title', novalidate: true },
    h('div', { class: 'form-row' },
      field('Host', host, 'A Host of your ssh configuration, or user@host.'),
      field('User', user, 'Your user name there (taken from user@host when given).')),
    h('div', { class: 'form-row' },
      field('Key file', keyFile, 'Leave empty to use your ssh agent and configuration.'),
      field('Name', name, 'How Vantrel shows it: letters, digits, - and _.')),
    hosts,
    h('div', { class: 'form-actions' }, h('button', { type: 'submit' }, 'Add'), feedback.element));
  // A host picked from the configuration suggests its name.
  host.addEventListener('change', () => {
    if (!name.value && /^[A-Za-z0-9][A-Za-z0-9_-]*$/.test(host.value)) name.value = host.value;
  });
  onSubmit(form, feedback, {
    check: () => {
      if (!host.value.trim()) return { message: 'Give the host.', input: host };
      if (!host.value.includes('@') && !user.value.trim()) return { message: 'Give your user name there.', input: user };
      if (!name.value.trim()) return { message: 'Give the system a name.', input: name };
      return null;
    },
    busyText: () => `Signing in to ${host.value.trim()}, finding its scheduler and copying Vantrel's tools there…`,
    action: async () => {
      const body = { name: name.value.trim(), host: host.value.trim(), user: user.value.trim() };
      if (keyFile.value.trim()) body.key_file = keyFile.value.trim();
      const answer = await request('/add-system', { method: 'POST', json: body });
      form.reset();
      onAdded?.(answer.results);
      return foundText(answer.results);
    },
  });
  return {
    element: h('section', { class: 'panel', 'aria-labelledby': 'add-system-title' },
      h('h2', { id: 'add-system-title' }, 'Add a system'),
      h('p', { class: 'hint' }, 'A cluster you already reach with ssh and a key. Vantrel signs in without asking ' +
        'for a password, finds its batch scheduler (Slurm, PBS or LSF), its queues and node types, and copies its ' +
        'site tools into ~/.vantrel there.'),
      form),
    // Offers the single hosts of the user's ssh configuration.
    async load() {
      try {
        const answer = await getJSON('/ssh-config-hosts');
        hosts.replaceChildren(...(answer.results.hosts ?? []).map((value) => h('option', { value })));
      } catch {
        // Typing a host still works.
      }
    },
  };
}
