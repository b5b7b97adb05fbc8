// The one way the UI talks to the Vantrel API.
//
// The tab keeps Vantrel's token in its own session storage and sends it as
// a header with every request, so callers only name the path. It is never
// a cookie: the browser would send a cookie to every port of 127.0.0.1,
// where other users' programs and the applications' tabs listen. Failures are
// thrown as ApiError; a refused session also fires an event on window so
// that the page shell can tell the user once: `vantrel:signed-out` for a
// tab that never got in, `vantrel:restarted` for one that was answered
// before, since its session can only have ended with the Vantrel that
// issued it.

export const SIGNED_OUT_MESSAGE =
  'This page is not signed in to Vantrel. To get back in, run Vantrel again: ' +
  'it opens a new tab, or prints a new link (each link signs in once, within a minute).';

// What a part of the page shows in place of what it could not load when the
// session was refused: the banner at the top says why, once.
export const SEE_BANNER = 'Not loaded: see the message at the top of the page.';
export const inPlaceText = (error) => (error?.sessionRefused ? SEE_BANNER : error?.message ?? String(error));

const TOKEN_KEY = 'vantrel-token';
const TOKEN_HEADER = 'X-Vantrel-Token';

// This tab's token, or null before the tab has signed in.
export const token = () => sessionStorage.getItem(TOKEN_KEY);

// The headers that sign a request of this tab.
export const signed = (headers = {}) => {
  const value = token();
  return value ? { ...headers, [TOKEN_HEADER]: value } : headers;
};

// Trades the one-time code of the link that opened this tab for the token,
// and takes the spent code out of the address bar and the history, where
// it could only confuse a bookmark or a reload. A tab that was signed in
// before (a reload) keeps its token.
export async function signInWithCode(location, history) {
  const url = new URL(location.href);
  const code = url.searchParams.get('code');
  if (code === null) return;
  url.searchParams.delete('code');
  history.replaceState(history.state, '', url);
  try {
    const answer = await request('/sign-in', { method: 'POST', json: { code } });
    if (answer?.token) sessionStorage.setItem(TOKEN_KEY, answer.token);
  } catch {
    // A spent or late code: the first call of the page says so.
  }
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// Sends a request and answers the parsed JSON body (null for an empty body).
// `json` is sent as a JSON body, `form` (a FormData) as multipart.
export async function request(path, { method = 'GET', json, form, keepalive } = {}) {
  const init = { method, credentials: 'omit', keepalive, headers: signed() };
  if (form !== undefined) {
    init.body = form;
  } else if (json !== undefined) {
    init.body = JSON.stringify(json);
    init.headers['Content-Type'] = 'application/json';
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'Vantrel is not answering. Is it still running?');
  }
  if (!response.ok) throw await failure(response, method, path);
  answeredBefore = true;
  const text = await response.text();
  return text ? JSON.parse(text) : null;
}

export const getJSON = (path) => request(path);

let answeredBefore = false;

async function failure(response, method, path) {
  const message = await messageOf(response);
  // Vantrel refuses a request without this tab's session with an empty 403;
  // a route's own 403 (Kerberos refusing a password or PIN) has its text.
  if (response.status === 403 && !message) {
    window.dispatchEvent(new CustomEvent(answeredBefore ? 'vantrel:restarted' : 'vantrel:signed-out'));
    const error = new ApiError(403, SIGNED_OUT_MESSAGE);
    error.sessionRefused = true;
    return error;
  }
  if (message) return new ApiError(response.status, message);
  const status = `${response.status} ${response.statusText}`.trim();
  return new ApiError(response.status, response.status >= 500
    ? `${method} ${path} failed (${status}); the Logs page has the reason.`
    : `${method} ${path} was refused (${status}).`);
}

// Vantrel answers an expected failure with its message as a JSON string;
// other bodies are shown as they came, unless they are a whole HTML page.
async function messageOf(response) {
  const text = (await response.text().catch(() => '')).trim();
  try {
    const message = JSON.parse(text);
    if (typeof message === 'string') return message;
  } catch {
    // not JSON: fall through and show the text as it came
  }
  return /^<(!doctype|html)/i.test(text) ? '' : text;
}

// Follows a stream of server-sent events with this tab's token (an
// EventSource cannot send a header). onOpen() runs when the stream is
// answered, onMessage(data) for each event, and onEnd({ opened, refused })
// once at the end, unless close() ended it. With `retryMs`, a stream that
// was open and then dropped is opened again after that long, as an
// EventSource would. Answers { close() }.
export function followEvents(path, { onOpen = () => {}, onMessage, onEnd = () => {}, retryMs = 0 }) {
  const controller = new AbortController();
  let closed = false;
  const follow = async () => {
    for (;;) {
      let response = null;
      try {
        response = await fetch(path, { headers: signed({ Accept: 'text/event-stream' }), credentials: 'omit',
          cache: 'no-store', signal: controller.signal });
      } catch {
        // not answering: ended below
      }
      if (closed) return;
      if (!response?.ok) {
        if (response?.status === 403) window.dispatchEvent(new CustomEvent('vantrel:signed-out'));
        onEnd({ opened: false, refused: Boolean(response) });
        return;
      }
      onOpen();
      await readEvents(response.body, (data) => closed || onMessage(data)).catch(() => {});
      if (closed) return;
      if (!retryMs) {
        onEnd({ opened: true, refused: false });
        return;
      }
      await new Promise((resume) => setTimeout(resume, retryMs));
      if (closed) return;
    }
  };
  follow();
  return {
    close() {
      closed = true;
      controller.abort();
    },
  };
}

// Reads a text/event-stream body: the "data:" lines of an event, joined by
// line breaks, are delivered at the blank line that ends it.
export async function readEvents(body, deliver) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  let data = [];
  const line = (text) => {
    if (text === '') {
      if (data.length) deliver(data.join('\n'));
      data = [];
    } else if (text.startsWith('data:')) {
      data.push(text.slice(text[5] === ' ' ? 6 : 5));
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    pending += value;
    const lines = pending.split(/\r\n|\r(?!$)|\n/);
    pending = lines.pop();
    lines.forEach(line);
  }
}
