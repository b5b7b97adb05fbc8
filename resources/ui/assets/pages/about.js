// Version and facts about this workstation, as Vantrel sees them.
import { h } from '../dom.js';
import { getJSON } from '../api.js';

const UNKNOWN = '—';

export const aboutPage = {
  name: 'about',
  title: 'About',
  mount(container) {
    const facts = h('dl', { class: 'facts', id: 'about-facts' });
    container.append(h('h1', {}, 'About Vantrel'), facts);
    const rows = {
      version: row(facts, 'Version'),
      platform: row(facts, 'Platform'),
    };
    const user = h('section', { id: 'about-user' });
    container.append(user);

    let alive = true;
    show(rows.version, getJSON('/get-version'), (answer) => answer.results);
    show(rows.platform, getJSON('/platform'), (answer) => answer.results);
    getJSON('/get-user-info').then(
      (answer) => alive && user.append(...userInfo(answer.results)),
      (error) => alive && user.append(h('p', { class: 'error' },
        `Details of this installation are not available: ${error.message}`)));
    return () => { alive = false; };
  },
};

function row(list, label) {
  const value = h('dd', { 'data-fact': label.toLowerCase() }, '…');
  list.append(h('dt', {}, label), value);
  return value;
}

function show(cell, promise, pick) {
  promise.then(
    (answer) => { cell.textContent = text(pick(answer)); },
    (error) => {
      cell.textContent = `not available (${error.message})`;
      cell.classList.add('error');
    });
}

// The user description: who runs Vantrel, where, and on what.
export function userInfo(info) {
  const [bits, format] = info.architecture ?? [];
  const dist = info.linux_dist;
  const entries = [
    ['Local user', info.local_username],
    ['Kerberos user', info.kerberos_username],
    ['Host name', info.hostname],
    ['Operating system', [info.platform, info.release].filter(Boolean).join(' ')],
    ['Linux distribution', dist ? `${dist[0]} ${dist[1]}${dist[2] ? ` (${dist[2]})` : ''}` : null],
    ['Architecture', [bits, format].filter(Boolean).join(' ')],
    ['Upgrades', info.dont_upgrade ? 'turned off (VANTREL_DONT_UPGRADE)' : 'on'],
  ];
  const list = h('dl', { class: 'facts' });
  for (const [label, value] of entries) list.append(h('dt', {}, label), h('dd', {}, text(value)));
  return [h('h2', {}, 'This installation'), list];
}

const text = (value) => (value === null || value === undefined || value === '' ? UNKNOWN : String(value));
