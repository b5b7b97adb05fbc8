// Modal dialogs on the native <dialog> element: showModal() makes the rest
// of the page inert, so Tab cycles inside the dialog, and Escape closes it
// (the browser's "cancel"). Focus goes back to whatever opened the dialog.
import { h } from './dom.js';

let counter = 0;

// Opens a dialog titled `title` around `content` (nodes). `buildActions`
// gets close(value) and answers the buttons for the footer. Resolves with
// the value given to close, or null when the user cancels.
export function openDialog({ title, content, buildActions, label }) {
  const opener = document.activeElement;
  const openerKey = opener?.dataset?.focusKey;
  const titleId = `dialog-title-${++counter}`;
  const dialog = h('dialog', { class: 'dialog', 'aria-labelledby': titleId, 'aria-label': label });
  let result = null;
  const close = (value) => { result = value; dialog.close(); };
  dialog.append(
    h('h2', { id: titleId }, title),
    ...[content].flat(),
    h('div', { class: 'dialog-actions' }, buildActions(close)));
  document.body.append(dialog);
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      dialog.remove();
      // A live list may have rebuilt the opener meanwhile: its successor
      // carries the same focus key.
      const target = opener?.isConnected || !openerKey ? opener
        : document.querySelector(`[data-focus-key="${CSS.escape(openerKey)}"]`);
      target?.focus?.();
      resolve(result);
    });
    dialog.showModal();
    (dialog.querySelector('[autofocus]') ?? dialog.querySelector('input, select, button'))?.focus();
  });
}

// Asks before something that cannot be undone; resolves true to go ahead.
export async function confirmDialog({ title, text, confirmLabel }) {
  const answer = await openDialog({
    title,
    content: [h('p', {}, text)],
    buildActions: (close) => [
      h('button', { type: 'button', onclick: () => close(false), autofocus: true }, 'Cancel'),
      h('button', { type: 'button', class: 'danger', onclick: () => close(true) }, confirmLabel),
    ],
  });
  return answer === true;
}
