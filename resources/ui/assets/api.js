// The one way the UI talks to the Vantrel API.
//
// The session cookie that Vantrel set when the tab was opened travels with
// every same-origin request, so callers only name the path. Failures are
// thrown as ApiError; a 403 also fires the `vantrel:signed-out` event on
// window so that the page shell can tell the user once.

export const SIGNED_OUT_MESSAGE =
  'This page is not signed in to Vantrel. Use the link that Vantrel opened ' +
  'or printed: each link signs in once, within a minute. Start Vantrel again ' +
  'for a new one (it opens a tab on the running Vantrel).';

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
  const text = await response.text();
  return text ? JSON.parse(text) : null;
}

export const getJSON = (path) => request(path);

async function failure(response, method, path) {
  if (response.status === 403) {
    window.dispatchEvent(new CustomEvent('vantrel:signed-out'));
    return new ApiError(403, SIGNED_OUT_MESSAGE);
  }
  if (response.status === 400) {
    return new ApiError(400, await expectedFailureMessage(response));
  }
  return new ApiError(response.status,
    `${method} ${path} failed: ${response.status} ${response.statusText}`.trim());
}

// An expected failure is a 400 whose body is the message as a JSON string.
async function expectedFailureMessage(response) {
  const text = await response.text();
  try {
    const message = JSON.parse(text);
    if (typeof message === 'string') return message;
  } catch {
    // not JSON: fall through and show the text as it came
  }
  return text || 'The request was refused (400).';
}
