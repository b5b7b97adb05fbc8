// Who is signed in to the Kerberos systems, and the sign-in form when
// nobody is. Key and gateway systems need no sign-in here: their keys are
// in place once, and the systems list says which kind each system is.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';

export function signInPanel({ onSignedIn }) {
  const status = h('p', { role: 'status', class: 'hint' }, 'Checking your Kerberos ticket…');
  const signedIn = (user) => {
    status.textContent = `Signed in as ${user}.`;
    status.className = 'ok';
    form.hidden = true;
    onSignedIn(user);
  };
  const form = kerberosForm(signedIn);
  const panel = h('section', { class: 'panel', 'aria-labelledby': 'sign-in-title' },
    h('h2', { id: 'sign-in-title' }, 'Sign-in'), status, form);

  const check = async () => {
    try {
      signedIn((await getJSON('/validate-ticket')).results.user);
    } catch (error) {
      status.textContent = error.status === 400
        ? `Not signed in to the Kerberos systems (${error.message}).`
        : error.message;
      status.className = 'hint';
      form.hidden = false;
    }
  };
  check();
  return { element: panel, check };
}

function field(label, input) {
  return h('label', { class: 'field' }, h('span', {}, label), input);
}

function kerberosForm(signedIn) {
  const user = h('input', { name: 'username', autocomplete: 'username', required: true });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const passcode = h('input', { name: 'yubikey', autocomplete: 'one-time-code', required: true, inputmode: 'numeric' });
  const button = h('button', { type: 'submit' }, 'Sign in');
  const message = h('p', { class: 'error', role: 'alert' });
  const form = h('form', { class: 'inline-form', hidden: true, 'aria-label': 'Kerberos sign-in' },
    field('User', user), field('Password', password), field('YubiKey passcode', passcode), button, message);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    button.disabled = true;
    message.textContent = '';
    try {
      await request('/get-ticket', { method: 'POST', json: {
        method: 'kinit', username: user.value, password: password.value, yubikey: passcode.value } });
      signedIn((await getJSON('/validate-ticket')).results.user);
    } catch (error) {
      message.textContent = error.message;
    } finally {
      password.value = '';
      passcode.value = '';
      button.disabled = false;
    }
  });
  return form;
}
