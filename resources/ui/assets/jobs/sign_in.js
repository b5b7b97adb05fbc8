// Who is signed in to the Kerberos systems, how long the ticket lasts, and
// the two ways to sign in: password with a YubiKey passcode, or a smart
// card with its PIN. The countdown asks for a new sign-in a quarter of an
// hour before the ticket ends, so a launch never finds it expired.
import { h } from '../dom.js';
import { getJSON, inPlaceText, request } from '../api.js';
import { openDialog } from '../dialog.js';
import { clockText, spanText, ticketState } from './clock.js';

const TICK_MS = 1000;

// The ticket's countdown and, near or past its end, the notice asking for a
// new sign-in; answers whether a new sign-in is due.
function showTicketState({ countdown, renew }, ticket, onRenew) {
  const { state, leftMs } = ticketState(ticket?.expires, Date.now());
  countdown.hidden = !ticket || state === 'unknown';
  if (state !== 'unknown') {
    const end = Date.parse(ticket.expires);
    countdown.textContent = state === 'ended' ? `Ticket expired at ${clockText(end)}.`
      : `Ticket valid until ${clockText(end)} (${spanText(leftMs)} left).`;
    countdown.dataset.state = state;
  }
  const renewing = state === 'renew' || state === 'ended';
  if (renewing !== !renew.hidden) {
    renew.hidden = !renewing;
    renew.replaceChildren(h('span', {}, state === 'ended'
      ? 'Your Kerberos ticket has expired: sign in again to launch or reconnect.'
      : 'Your Kerberos ticket ends soon: sign in again now so that launches and reconnects keep working.'),
    h('button', { type: 'button', onclick: onRenew }, 'Sign in again'));
  }
  return renewing;
}

export function signInPanel({ onSignedIn }) {
  const status = h('p', { role: 'status', class: 'hint' }, 'Checking your Kerberos ticket…');
  const countdown = h('p', { class: 'ticket-countdown', hidden: true });
  const renew = h('div', { class: 'message message-warning', role: 'alert', hidden: true });
  const passwordButton = h('button', { type: 'button', onclick: () => signInWithPassword(accept) },
    'Sign in with password and YubiKey');
  const cardButton = h('button', { type: 'button', hidden: true, onclick: () => signInWithCard(accept) },
    'Sign in with smart card');
  const signOutButton = h('button', { type: 'button', hidden: true, onclick: () => signOut() }, 'Sign out');
  const actions = h('div', { class: 'button-row' }, passwordButton, cardButton, signOutButton);
  const panel = h('section', { class: 'panel', 'aria-labelledby': 'sign-in-title' },
    h('h2', { id: 'sign-in-title' }, 'Sign-in'), status, countdown, renew, actions);
  let ticket = null;
  let timer = null;

  const showTicket = () => {
    const renewing = showTicketState({ countdown, renew }, ticket, () => signInWithPassword(accept));
    passwordButton.hidden = !!ticket && !renewing;
    cardButton.hidden = passwordButton.hidden || !cardAllowed;
  };

  const accept = (result) => {
    ticket = { user: result.user, owner: result.principal || result.user, expires: result.expires ?? '' };
    status.textContent = `Signed in as ${ticket.owner}.`;
    status.className = 'ok';
    signOutButton.hidden = false;
    clearInterval(timer);
    timer = setInterval(showTicket, TICK_MS);
    showTicket();
    onSignedIn(ticket.user);
  };

  const signedOut = (text) => {
    ticket = null;
    clearInterval(timer);
    status.textContent = text;
    status.className = 'hint';
    signOutButton.hidden = true;
    renew.hidden = true;
    showTicket();
  };

  const check = async () => {
    try {
      accept((await getJSON('/validate-ticket')).results);
    } catch (error) {
      // A page that is not signed in to Vantrel cannot sign in to Kerberos.
      actions.hidden = !!error.sessionRefused;
      signedOut(error.status === 400 ? `Not signed in to the Kerberos systems (${error.message}).` : inPlaceText(error));
    }
  };

  const signOut = async () => {
    try {
      await getJSON('/delete-ticket');
      signedOut('Signed out: the Kerberos ticket is deleted.');
    } catch (error) {
      status.textContent = error.message;
      status.className = 'error';
    }
  };

  let cardAllowed = false;
  getJSON('/get-dont-show-cac-var').then((answer) => {
    cardAllowed = answer?.result !== true;
    showTicket();
  }).catch(() => {});
  check();
  return { element: panel, check, stop: () => clearInterval(timer) };
}

function field(label, input) {
  return h('label', { class: 'field' }, h('span', {}, label), input);
}

// A sign-in dialog around `inputs`; `send` posts them and the dialog stays
// open with Kerberos's own message when the kit refuses them.
function signInDialog({ title, formLabel, inputs, send, done }) {
  const message = h('p', { class: 'error', role: 'alert' });
  const button = h('button', { type: 'submit' }, 'Sign in');
  const form = h('form', { class: 'dialog-form', 'aria-label': formLabel },
    ...inputs.map(([label, input]) => field(label, input)), message);
  const clearSecrets = () => inputs.forEach(([, input]) => { if (input.type === 'password') input.value = ''; });
  return openDialog({
    title,
    content: [form],
    buildActions: (close) => {
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        button.disabled = true;
        message.textContent = '';
        button.textContent = 'Signing in…';
        try {
          await send();
          const { results } = await getJSON('/validate-ticket');
          close(true);
          done(results);
        } catch (error) {
          message.textContent = error.message;
        } finally {
          clearSecrets();
          button.disabled = false;
          button.textContent = 'Sign in';
        }
      });
      button.setAttribute('form', form.id = `form-${formLabel.replace(/\W+/g, '-')}`);
      return [h('button', { type: 'button', onclick: () => { clearSecrets(); close(false); } }, 'Cancel'), button];
    },
  });
}

function signInWithPassword(done) {
  const user = h('input', { name: 'username', autocomplete: 'username', required: true, autofocus: true });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const passcode = h('input', { name: 'yubikey', type: 'password', autocomplete: 'one-time-code', required: true,
    inputmode: 'numeric' });
  return signInDialog({
    title: 'Kerberos sign-in',
    formLabel: 'Kerberos sign-in',
    inputs: [['User', user], ['Password', password], ['YubiKey passcode', passcode]],
    send: () => request('/get-ticket', { method: 'POST', json: {
      method: 'kinit', username: user.value, password: password.value, yubikey: passcode.value } }),
    done,
  });
}

async function signInWithCard(done) {
  const showPin = await getJSON('/show-pin-in-CAC-UI').then((answer) => answer.results !== false, () => true);
  const user = h('input', { name: 'username', autocomplete: 'username', required: true, autofocus: true });
  const pin = h('input', { name: 'pin', type: 'password', autocomplete: 'off', required: true, inputmode: 'numeric' });
  return signInDialog({
    title: 'Smart-card sign-in',
    formLabel: 'Smart-card sign-in',
    inputs: showPin ? [['User', user], ['Card PIN', pin]] : [['User', user]],
    send: () => request('/get-ticket', { method: 'POST', json: {
      method: 'pkinit', username: user.value, pin: showPin ? pin.value : '' } }),
    done,
  });
}
