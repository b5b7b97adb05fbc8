// The one way the UI talks to the Vantrel API.
//
// The session cookie that Vantrel set when the tab was opened travels with
// every same-origin request, so callers only name the path. Failures are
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
  const init = { method, credentials: 'same-origin', keepalive, headers: {} };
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
