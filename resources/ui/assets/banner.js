// Messages across the top of every page: a sticky one for a tab that is
// not signed in, and dismissible ones for failures the user should see.
import { h } from './dom.js';
import { SIGNED_OUT_MESSAGE } from './api.js';

const region = () => document.getElementById('banners');

export function showSignedOut() {
  if (document.getElementById('signed-out-banner')) return;
  region().prepend(h('div', {
    id: 'signed-out-banner', class: 'banner banner-error', role: 'alert',
  }, SIGNED_OUT_MESSAGE));
}

export function showError(message) {
  const banner = h('div', { class: 'banner banner-warning', role: 'alert' },
    h('span', {}, message),
    h('button', {
      type: 'button', class: 'banner-close', 'aria-label': 'Dismiss',
      onclick: () => banner.remove(),
    }, '×'));
  region().append(banner);
}

// Shows a failed request to the user; a 403 already has its own banner.
export function report(error) {
  if (error?.status === 403) return;
  showError(error?.message ?? String(error));
}
