// Starts the UI: the navigation, the page for the current address, the
// connection that tells Vantrel this tab is open, and the signed-out banner.
import { h } from './dom.js';
import { Router, pathOf } from './router.js';
import { keepConnected, socketUrl } from './socket.js';
import { showRestarted, showSignedOut } from './banner.js';
import { getJSON, signInWithCode } from './api.js';
import { homePage } from './pages/home.js';
import { jobsPage } from './pages/jobs.js';
import { logsPage } from './pages/logs.js';
import { aboutPage } from './pages/about.js';
import { settingsPage } from './pages/settings.js';
import { pluginEditorPage } from './pages/plugin_editor.js';
import { queuesPage } from './pages/queues.js';
import { filesPage } from './pages/files.js';

const PAGES = [
  homePage,
  jobsPage,
  queuesPage,
  filesPage,
  pluginEditorPage,
  logsPage,
  settingsPage,
  aboutPage,
];

function navigation(pages) {
  const links = pages.map((page) => h('a', { href: pathOf(page), 'data-route': true,
    dataset: { page: page.name } }, page.title));
  document.getElementById('nav').replaceChildren(...links);
  return (current) => {
    for (const link of links) {
      if (link.dataset.page === current.name) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
  };
}

window.addEventListener('vantrel:signed-out', showSignedOut);
window.addEventListener('vantrel:restarted', showRestarted);
// Vantrel opens the tab with a one-time sign-in code in the address; the
// page trades it for the token before anything else asks.
await signInWithCode(location, history);
// One cheap call at once, so that a tab opened without Vantrel's link (a
// bookmark, a copied address) says so before the user tries anything.
getJSON('/platform').catch(() => {});
const router = new Router({
  pages: PAGES,
  fallback: 'home',
  container: document.getElementById('page'),
  onChange: navigation(PAGES),
});
router.start();
keepConnected(socketUrl(location));
