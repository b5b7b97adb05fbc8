// One side's folder, browsed under its part of the copy form: up a folder,
// home, open a folder, and pick a name (or the folder shown) into that
// side's path. Names come back from Vantrel exactly, whatever they hold; a
// line break or another control character is drawn as a visible sign,
// never run together with the rest of the name.
import { h } from '../dom.js';
import { getJSON, inPlaceText } from '../api.js';
import { lastFolder, rememberFolder } from './last_folders.js';

export const listUrl = (system, path) =>
  `/file-manager/list?system=${encodeURIComponent(system)}&path=${encodeURIComponent(path)}`;

export const joinPath = (folder, name) => (folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`);

// "a\nb" -> "a␊b": control characters as the Unicode signs for them.
export const shownName = (name) =>
  name.replace(/[\u0000-\u001f\u007f]/g, (c) => (c === '\u007f' ? '\u2421' : String.fromCharCode(0x2400 + c.charCodeAt(0))));

export function sizeText(bytes) {
  if (bytes === null || bytes === undefined) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

const timeText = (mtime) => (mtime === null || mtime === undefined ? ''
  : new Date(mtime * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }));

const opensAsFolder = (entry) => entry.kind === 'folder' || (entry.kind === 'link' && entry.target_kind === 'folder');

function kindText(entry) {
  if (entry.kind !== 'link') return entry.kind;
  return entry.target_kind === 'missing' ? 'link to nothing' : `link to ${entry.target_kind}`;
}

// `side` names the form's part ("From", "To") in every label; `onPick(path)`
// puts a path into that part; `typed()` is the path typed there, which
// "Go to path" opens.
export function folderBrowser({ side, onPick: pickInto, typed = () => '' }) {
  let system = 'local';
  let folder = null;  // the listing shown: { path, parent, ... }
  let asked = 0;      // answers to older requests are dropped

  const where = h('p', { class: 'browser-path', 'aria-live': 'polite' });
  // A pick answers the last refusal: it no longer stands under the new path.
  const onPick = (path) => {
    problem.hidden = true;
    pickInto(path);
  };
  const up = h('button', { type: 'button', class: 'secondary', 'aria-label': `${side}: up one folder`,
    onclick: () => folder?.parent && show(folder.parent) }, 'Up');
  const home = h('button', { type: 'button', class: 'secondary', 'aria-label': `${side}: home folder`,
    onclick: () => show('~') }, 'Home');
  const goTo = h('button', { type: 'button', class: 'secondary', 'aria-label': `${side}: go to the typed path`,
    onclick: () => typed().trim() && show(typed(), { focusList: true }) }, 'Go to path');
  const pickHere = h('button', { type: 'button', class: 'secondary', 'aria-label': `${side}: use this folder`,
    onclick: () => folder && onPick(folder.path) }, 'Use this folder');
  const note = h('p', { class: 'hint browser-note', role: 'status' });
  const problem = h('p', { class: 'error browser-error', role: 'alert', hidden: true });
  const list = h('ul', { class: 'browser-list' });
  const element = h('section', { class: 'browser', 'aria-label': `${side}: browse` },
    h('div', { class: 'browser-bar' }, up, home, goTo, pickHere), where, note, problem, list);

  function row(entry) {
    const path = joinPath(folder.path, entry.name);
    const name = shownName(entry.name) + (opensAsFolder(entry) ? '/' : '');
    const exact = entry.exact_name !== false;
    const main = opensAsFolder(entry)
      ? h('button', { type: 'button', class: 'browser-name', 'aria-label': `Open folder ${shownName(entry.name)}`,
        disabled: !exact, onclick: () => show(path, { focusList: true }) }, name)
      : h('button', { type: 'button', class: 'browser-name', 'aria-label': `Pick ${kindText(entry)} ${shownName(entry.name)}`,
        disabled: !exact, onclick: () => onPick(path) }, name);
    const pick = opensAsFolder(entry) && h('button', { type: 'button', class: 'secondary browser-pick',
      'aria-label': `Pick folder ${shownName(entry.name)}`, disabled: !exact, onclick: () => onPick(path) }, 'Pick');
    return h('li', { class: 'browser-entry', dataset: { kind: entry.kind, name: entry.name },
      title: exact ? shownName(entry.name) : 'This name is not UTF-8 text: type or copy it on the system itself.' },
    main, pick || h('span'),
    h('span', { class: 'browser-kind' }, entry.kind === 'file' ? sizeText(entry.size) : kindText(entry)),
    h('span', { class: 'browser-time' }, timeText(entry.mtime)));
  }

  function showListing(listing, message = '', { focusList = false } = {}) {
    folder = listing;
    problem.hidden = true;
    problem.textContent = '';
    rememberFolder(system, listing.path);
    where.textContent = shownName(listing.path);
    up.disabled = !listing.parent;
    pickHere.disabled = false;
    list.setAttribute('aria-label', `${side}: names in ${shownName(listing.path)}`);
    list.replaceChildren(...listing.entries.map(row));
    if (!listing.entries.length) list.append(h('li', { class: 'hint browser-empty' }, 'This folder is empty.'));
    const cut = listing.truncated ? `Only the first ${listing.limit} names of a larger folder are shown.` : '';
    note.textContent = [message, cut].filter(Boolean).join(' ');
    // The button that opened this folder is gone: keyboard users go on
    // from the folder's first name instead of from the top of the page.
    if (focusList) (list.querySelector('button:not([disabled])') ?? up).focus();
  }

  // The folder shown stays (a folder that would not open leaves the user
  // where they were); with none yet, the list is emptied.
  function showProblem(error) {
    note.textContent = '';
    problem.textContent = inPlaceText(error);
    problem.hidden = false;
    if (!folder) {
      where.textContent = '';
      list.replaceChildren();
      up.disabled = true;
      pickHere.disabled = true;
    }
  }

  // Lists `path` of the current system. A remembered folder that has gone
  // gives way to the home folder, saying so.
  async function show(path, { remembered = false, focusList = false } = {}) {
    const mine = ++asked;
    element.setAttribute('aria-busy', 'true');
    note.textContent = 'Listing…';
    try {
      const listing = await getJSON(listUrl(system, path));
      if (mine === asked) showListing(listing, '', { focusList });
    } catch (error) {
      if (mine !== asked) return;
      if (remembered && error.status === 404 && path !== '~') {
        const listing = await getJSON(listUrl(system, '~')).catch((e) => e);
        if (mine !== asked) return;
        if (listing instanceof Error) showProblem(listing);
        else showListing(listing, `The last folder, ${shownName(path)}, is gone: this is the home folder.`);
      } else {
        showProblem(error);
      }
    } finally {
      if (mine === asked) element.removeAttribute('aria-busy');
    }
  }

  return {
    element,
    // Browses `name`'s last folder (its home the first time).
    showSystem(name) {
      system = name;
      folder = null;
      return show(lastFolder(name), { remembered: true });
    },
    show,
  };
}
