// Messages across the top of every page: sticky ones for a tab that is not
// signed in or that outlived the Vantrel it was opened from, and
// dismissible ones for failures the user should see. The region is live,
// so screen readers announce a new message.
import { h } from './dom.js';
import { SIGNED_OUT_MESSAGE } from './api.js';

// The new Vantrel has a new sign-in, which a reload of this page does not get.
export const RESTARTED_MESSAGE = 'Vantrel restarted: this page belongs to the Vantrel that stopped. ' +
  'Go on in the tab the new one opened, or run Vantrel again for a new link.';

const region = () => document.getElementById('banners');

export function showSignedOut() {
  if (document.getElementById('signed-out-banner') || document.getElementById('restarted-banner')) return;
  region().prepend(h('div', {
    id: 'signed-out-banner', class: 'banner banner-error', role: 'alert',
  }, SIGNED_OUT_MESSAGE));
}

// A tab whose Vantrel went away and came back: everything it shows is of
// the old one, and its sign-in ended with it.
export function showRestarted() {
  document.getElementById('signed-out-banner')?.remove();
  if (document.getElementById('restarted-banner')) return;
  region().prepend(h('div', { id: 'restarted-banner', class: 'banner banner-error', role: 'alert' },
    RESTARTED_MESSAGE));
}

// The same failure repeated by a poll stays one banner, not a pile of them.
export function showError(message, { kind = 'warning' } = {}) {
  for (const existing of region().querySelectorAll('.banner-dismissible')) {
    if (existing.dataset.message === message) return existing;
  }
  const banner = h('div', { class: `banner banner-${kind} banner-dismissible`, role: 'alert',
    dataset: { message } },
  h('span', {}, message),
  h('button', {
    type: 'button', class: 'banner-close', 'aria-label': 'Dismiss',
    onclick: () => banner.remove(),
  }, '×'));
  region().append(banner);
  return banner;
}

// Shows a failed request to the user; a refused session already has its
// own banner.
export function report(error) {
  if (error?.sessionRefused) return;
  showError(error?.message ?? String(error));
}
