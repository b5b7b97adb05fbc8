// Keeps the websocket to Vantrel open for as long as this tab lives.
// Vantrel counts these connections and stops itself a little while after
// the last one closes, so a dropped connection is opened again, waiting a
// little longer after each failure (capped), and at once after a success.
//
// A connection that was open and then dropped means Vantrel stopped; when
// it cannot be opened again within a few tries, or it opens again (a new
// Vantrel, whose sign-in reached this browser through its own new tab), the
// page fires `vantrel:restarted`: what it shows belongs to the old one.
//
// The state is shown on <body data-ws="connecting|open|closed"> and in the
// status badge.

import { token } from './api.js';

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 10_000;
const TRIES_BEFORE_GIVING_UP = 4;
const LABELS = { connecting: 'connecting…', open: 'connected', closed: 'disconnected' };

export function keepConnected(url) {
  let delay = FIRST_DELAY_MS;
  let wasOpen = false;
  let failedSinceDrop = 0;

  const restarted = () => window.dispatchEvent(new CustomEvent('vantrel:restarted'));
  const connect = () => {
    setState('connecting');
    // A browser cannot give a websocket a header: the token goes as a
    // subprotocol, beside the one Vantrel answers with.
    const ws = new WebSocket(url, ['vantrel', `vantrel-token-${token() ?? 'none'}`]);
    let opened = false;
    ws.addEventListener('open', () => {
      opened = true;
      delay = FIRST_DELAY_MS;
      setState('open');
      if (wasOpen && failedSinceDrop > 0) restarted();
      wasOpen = true;
      failedSinceDrop = 0;
    });
    ws.addEventListener('close', () => {
      setState('closed');
      if (wasOpen && !opened && ++failedSinceDrop === TRIES_BEFORE_GIVING_UP) restarted();
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, MAX_DELAY_MS);
    });
  };
  connect();
}

// Always 127.0.0.1, the address the page itself was opened on.
export function socketUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://127.0.0.1:6002/connect`;
}

function setState(state) {
  document.body.dataset.ws = state;
  const badge = document.getElementById('ws-status');
  if (badge) {
    badge.textContent = LABELS[state];
    badge.dataset.state = state;
  }
}
