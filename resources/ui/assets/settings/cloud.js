// Credentials of the cloud gateway systems: the user name, the private key
// and the gateway token, each kept by Vantrel in an owner-only file. The key
// and the token are never shown again once saved; the page only says
// whether they are in place.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { feedbackLine, withFeedback } from '../forms.js';

const q = encodeURIComponent;

// Vantrel takes the key's line breaks as the two characters "\" and "n".
export const escapedKey = (text) => text.trim().replace(/\r?\n/g, '\\n');

async function tokenSaved(system) {
  try {
    await getJSON(`/get-cloud-jwt/?c=${q(system)}`);
    return true;
  } catch (error) {
    if (error.status === 409) return false;
    throw error;
  }
}

function credentialField(id, label, input, hint) {
  return h('div', { class: 'setting' }, h('label', { for: id }, label), input,
    hint ? h('span', { class: 'hint', id: `${id}-hint` }, hint) : null);
}

function gatewayCredentials(system) {
  const base = `cloud-${system.replace(/[^\w-]/g, '_')}`;
  const feedback = feedbackLine(`${base}-feedback`);
  const state = h('p', { class: 'hint', id: `${base}-state` }, 'Loading…');
  const user = h('input', { id: `${base}-user`, type: 'text', autocomplete: 'username', spellcheck: 'false' });
  const key = h('textarea', { id: `${base}-key`, rows: 4, spellcheck: 'false', autocomplete: 'off',
    placeholder: '-----BEGIN OPENSSH PRIVATE KEY-----', 'aria-describedby': `${base}-key-hint` });
  const token = h('input', { id: `${base}-token`, type: 'password', autocomplete: 'off',
    'aria-describedby': `${base}-token-hint` });

  const refresh = async () => {
    try {
      const info = (await getJSON(`/get-cloud-key-and-user/?c=${q(system)}`)).results;
      user.value = info.username ?? '';
      const hasToken = await tokenSaved(system);
      state.textContent = `Private key: ${info.privKeyFileExist ? 'saved' : 'not saved'} · Token: ${hasToken ? 'saved' : 'not saved'}`;
    } catch (error) {
      state.textContent = `The saved credentials could not be read: ${error.message}`;
    }
  };
  const saver = (label, check, action, done) => h('button', { type: 'button', class: 'secondary',
    onclick: (event) => {
      const problem = check();
      if (problem) return feedback.failed(new Error(problem));
      return withFeedback(event.currentTarget, feedback, async () => {
        await action();
        await refresh();
        return done;
      });
    } }, label);

  const saveUser = saver('Save user name', () => (user.value.trim() ? '' : 'Enter the user name first.'),
    () => request('/save-cloud-username', { method: 'POST', json: { username: user.value.trim(), cloud: system } }),
    `User name saved for ${system}.`);
  const saveKey = saver('Save private key', () => (/PRIVATE KEY/.test(key.value) ? '' : 'Paste the whole private key, with its BEGIN and END lines.'),
    async () => {
      await request('/save-cloud-private-key', { method: 'POST', json: { privKey: escapedKey(key.value), cloud: system } });
      key.value = '';
    }, `Private key saved for ${system}.`);
  const saveToken = saver('Save token', () => (token.value.trim() ? '' : 'Enter the token first.'),
    async () => {
      await request(`/save-cloud-jwt/?system=${q(system)}&jwt=${q(token.value.trim())}`);
      token.value = '';
    }, `Token saved for ${system}.`);

  refresh();
  return h('fieldset', { class: 'credentials' }, h('legend', {}, system), state,
    credentialField(user.id, 'User name', user), h('div', { class: 'button-row' }, saveUser),
    credentialField(key.id, 'Private key', key, 'Paste the key as it is in its file. It is stored readable by you only.'),
    h('div', { class: 'button-row' }, saveKey),
    credentialField(token.id, 'Gateway token', token, 'The token the gateway gave you. It is stored readable by you only.'),
    h('div', { class: 'button-row' }, saveToken),
    feedback.element);
}

export function cloudCredentials() {
  const body = h('div', {});
  const element = h('section', { class: 'panel', 'aria-labelledby': 'cloud-title', hidden: true },
    h('h2', { id: 'cloud-title' }, 'Cloud credentials'), body);
  return {
    element,
    show(catalogue) {
      const gateways = Object.entries(catalogue?.systems ?? {})
        .filter(([, record]) => record.auth_type === 'DravoGateway').map(([name]) => name);
      element.hidden = gateways.length === 0;
      body.replaceChildren(...gateways.map(gatewayCredentials));
    },
  };
}
