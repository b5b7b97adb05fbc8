// The sign-in of a system reached with an ssh key: either the system's
// password once (Vantrel makes a key pair and installs its public half on
// the system), or a private key the user already has. The password goes
// out once and leaves the page: its field is emptied as soon as it is sent.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { openDialog } from '../dialog.js';

// Largest key file sent; Vantrel refuses bigger ones too.
const MAX_KEY_BYTES = 1024 * 1024;

function field(label, input, hint) {
  return h('label', { class: 'field' }, h('span', {}, label), input, hint ? h('small', { class: 'hint' }, hint) : null);
}

// What the user reads when Vantrel refuses without a text of its own.
function refusalText(error, usingPassword, system) {
  if (error.status === 401) {
    return usingPassword
      ? `${system} did not accept this user name and password.`
      : `This key does not open a login to ${system} for this user.`;
  }
  if (error.status === 400 && /was refused/.test(error.message)) return 'Give a password or choose a key file.';
  return error.message;
}

async function uploadKey(file) {
  if (file.size > MAX_KEY_BYTES) throw new Error('The key file is larger than 1 MiB: it cannot be a private key.');
  const form = new FormData();
  form.append('key_file', file, file.name);
  return (await request('/auth/pki/upload-private-key-file', { method: 'POST', form })).results;
}

async function storedUser(system) {
  try {
    return (await getJSON('/auth/pki/creds')).results?.[system]?.username ?? '';
  } catch {
    return '';
  }
}

// Opens the dialog for `system`; resolves true once the key is in place
// (after onDone({ system, username }) ran), false when the user cancels.
export async function openPkiDialog({ system, onDone }) {
  const username = h('input', { name: 'username', autocomplete: 'username', required: true, autofocus: true,
    value: await storedUser(system) });
  const usePassword = h('input', { type: 'radio', name: 'pki-method', value: 'password', checked: true });
  const useKey = h('input', { type: 'radio', name: 'pki-method', value: 'key' });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const keyFile = h('input', { name: 'key_file', type: 'file' });
  const passwordField = field(`Password on ${system}`, password,
    'Used once to install a new key; never stored.');
  const keyField = field('Private key file', keyFile, 'A key that already opens a login on this system.');
  const message = h('p', { class: 'error', role: 'alert' });
  const progress = h('p', { class: 'hint', role: 'status' });
  const showMethod = () => {
    const byPassword = usePassword.checked;
    passwordField.hidden = !byPassword;
    password.required = byPassword;
    keyField.hidden = byPassword;
    keyFile.required = !byPassword;
  };
  usePassword.addEventListener('change', showMethod);
  useKey.addEventListener('change', showMethod);
  showMethod();
  const form = h('form', { class: 'dialog-form', 'aria-label': `Key sign-in for ${system}`,
    id: `pki-form-${system.replace(/\W+/g, '-')}` },
  field('User on the system', username),
  h('fieldset', {}, h('legend', {}, 'How to sign in'),
    h('div', {}, h('label', {}, usePassword, ' Make a new key with my password')),
    h('div', {}, h('label', {}, useKey, ' Use a key file I have'))),
  passwordField, keyField, progress, message);

  const send = async () => {
    const user = username.value.trim();
    if (usePassword.checked) {
      const sent = request('/auth/pki/creds', { method: 'POST', json: { system, username: user, password: password.value } });
      password.value = '';
      progress.textContent = `Making a key and installing it on ${system}…`;
      await sent;
    } else {
      const file = keyFile.files?.[0];
      if (!file) throw new Error('Choose a key file.');
      progress.textContent = 'Sending the key file…';
      const path = await uploadKey(file);
      progress.textContent = `Checking that the key opens a login on ${system}…`;
      await request('/auth/pki/creds', { method: 'POST', json: { system, username: user, privateKeyFile: path } });
    }
    return user;
  };

  const button = h('button', { type: 'submit', form: form.id }, 'Set up key');
  return await openDialog({
    title: `Key sign-in: ${system}`,
    content: [form],
    buildActions: (close) => {
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        button.disabled = true;
        message.textContent = '';
        const byPassword = usePassword.checked;
        try {
          const user = await send();
          close(true);
          onDone?.({ system, username: user });
        } catch (error) {
          message.textContent = refusalText(error, byPassword, system);
        } finally {
          password.value = '';
          progress.textContent = '';
          button.disabled = false;
        }
      });
      return [h('button', { type: 'button', onclick: () => { password.value = ''; close(false); } }, 'Cancel'), button];
    },
  }) === true;
}
