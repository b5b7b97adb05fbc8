// Keeps the websocket to Vantrel open for as long as this tab lives.
// Vantrel counts these connections and stops itself a little while after
// the last one closes, so a dropped connection is opened again, waiting a
// little longer after each failure (capped), and at once after a success.
//
// The state is shown on <body data-ws="connecting|open|closed"> and in the
// status badge.

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 10_000;
const LABELS = { connecting: 'connecting…', open: 'connected', closed: 'disconnected' };

export function keepConnected(url) {
  let delay = FIRST_DELAY_MS;

  const connect = () => {
    setState('connecting');
    const ws = new WebSocket(url);
    ws.addEventListener('open', () => {
      delay = FIRST_DELAY_MS;
      setState('open');
    });
    ws.addEventListener('close', () => {
      setState('closed');
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, MAX_DELAY_MS);
    });
  };
  connect();
}

export function socketUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.hostname}:6002/connect`;
}

function setState(state) {
  document.body.dataset.ws = state;
  const badge = document.getElementById('ws-status');
  if (badge) {
    badge.textContent = LABELS[state];
    badge.dataset.state = state;
  }
}
