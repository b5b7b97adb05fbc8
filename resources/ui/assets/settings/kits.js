// The user's own ssh and Kerberos programs: a folder is checked by Vantrel
// (it must hold the programs) before it is searched first; "Use the
// packaged tools" goes back to the programs Vantrel brings.
import { h } from '../dom.js';
import { request } from '../api.js';
import { feedbackLine, withFeedback } from '../forms.js';

const KITS = [
  { name: 'ssh', label: 'Your ssh folder', settingsKey: 'ssh_dir', save: '/save-ssh-dir', sendKey: 'sshDir',
    restoreKey: 'ssh', meaning: 'A folder holding ssh and scp, used instead of the ones Vantrel finds itself.' },
  { name: 'kerberos', label: 'Your Kerberos kit folder', settingsKey: 'kerberos_dir', save: '/save-kerberos-dir',
    sendKey: 'kerberosDir', restoreKey: 'kerberos',
    meaning: 'A folder holding klist and kinit, used instead of the packaged Kerberos kit.' },
];

function kitRow(kit) {
  const id = `kit-${kit.name}`;
  const input = h('input', { id, type: 'text', spellcheck: 'false', autocomplete: 'off',
    placeholder: '/usr/bin', 'aria-describedby': `${id}-meaning ${id}-feedback` });
  const feedback = feedbackLine(`${id}-feedback`);
  const check = h('button', { type: 'button', id: `${id}-check`, onclick: () => {
    if (!input.value.trim()) return feedback.failed(new Error('Enter a folder first.'));
    return withFeedback(check, feedback, async () => {
      await request(kit.save, { method: 'POST', json: { [kit.sendKey]: input.value } });
      return `Found: Vantrel now uses the programs in ${input.value.trim()}.`;
    }, { busyText: 'Checking…' });
  } }, 'Check and use');
  const restore = h('button', { type: 'button', class: 'secondary', id: `${id}-restore`, onclick: () =>
    withFeedback(restore, feedback, async () => {
      await request('/restore-defaults', { method: 'POST', json: { [kit.restoreKey]: '' } });
      await request('/delete-user-data', { method: 'POST', json: { [kit.settingsKey]: '' } });
      input.value = '';
      return 'Vantrel uses the programs it finds itself again.';
    }, { busyText: 'Restoring…' }) }, 'Use the packaged tools');
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') check.click();
  });
  return {
    kit,
    input,
    element: h('div', { class: 'setting kit' }, h('label', { for: id }, kit.label),
      h('div', { class: 'kit-line' }, input, check, restore),
      h('span', { class: 'hint', id: `${id}-meaning` }, kit.meaning), feedback.element),
  };
}

export function kitFolders() {
  const rows = KITS.map(kitRow);
  return {
    element: h('section', { class: 'panel', 'aria-labelledby': 'kits-title' },
      h('h2', { id: 'kits-title' }, 'Your own tools'), rows.map((row) => row.element)),
    show: (settings) => rows.forEach((row) => { row.input.value = settings[row.kit.settingsKey] ?? ''; }),
  };
}
