// Write an application plugin in a form instead of by hand: the fields, the
// rules checked while typing, a preview of the launch form it will make,
// the icon, loading an existing plugin, saving and deleting.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { confirmDialog } from '../dialog.js';
import { applicationFields, generalFields, placeFields } from '../plugin_editor/fields.js';
import { iconField } from '../plugin_editor/icon.js';
import { renderPreview } from '../plugin_editor/preview.js';
import { checkPlugin, definitionOf, emptyPlugin, fieldKeyOf, formOf, pluginFromDefinition }
  from '../plugin_editor/model.js';

// Systems and groups the form offers, with their node types: the packaged
// catalogue the route serves, plus the systems of this user's own catalogue.
function placesOf(packaged, userSystems) {
  const systems = { ...(packaged?.systems ?? {}), ...(userSystems ?? {}) };
  const typesOf = (record) => [...(record?.nodes ?? []).map((n) => n.name).filter(Boolean), 'login'];
  const places = Object.entries(systems).map(([name, record]) => ({ name, nodeTypes: typesOf(record) }));
  for (const [group, members] of Object.entries(packaged?.groups ?? {})) {
    if (systems[group]) continue;
    const types = [...new Set((members ?? []).flatMap((m) => typesOf(systems[m])))];
    places.push({ name: group, group: true, nodeTypes: types.length ? types : ['login'] });
  }
  return places;
}

// The editor's state and its parts, shared by the steps below:
//   plugin, catalogue, places, routeErrors, loadedFrom: what is edited,
//   touched, attempted: which checks speak up (see showErrors),
//   slots: each field's input and message, by key,
//   the elements: fieldsRoot, preview, summary, status, pick, the buttons.
function editorState() {
  return {
    plugin: emptyPlugin(),
    catalogue: {},
    places: [],
    routeErrors: [],
    loadedFrom: '',
    // The page's own checks speak up for a field once it was typed in, or
    // for all fields once a save was tried; the route's errors always show.
    touched: new Set(),
    attempted: false,
    slots: new Map(),
    fieldsRoot: h('div', { class: 'pe-fields' }),
    preview: h('div', { class: 'pe-preview-body' }),
    summary: h('div', { class: 'pe-summary', role: 'alert' }),
    status: h('p', { class: 'hint', role: 'status', 'aria-live': 'polite' }),
    pick: h('select', { id: 'pe-load' }),
    saveButton: h('button', { type: 'submit', class: 'primary' }, 'Save plugin'),
    deleteButton: h('button', { type: 'button', class: 'danger' }, 'Delete plugin'),
  };
}

const say = (ed, className, text) => {
  ed.status.className = className;
  ed.status.textContent = text;
};

// Marks the fields with the errors that may speak up; errors without a
// field go to the summary. Answers every error, shown or not.
function showErrors(ed) {
  const errors = [...checkPlugin(ed.plugin), ...ed.routeErrors];
  for (const { input, message } of ed.slots.values()) {
    message.textContent = '';
    message.classList.remove('error');
    input?.removeAttribute('aria-invalid');
  }
  const unplaced = [];
  const shown = errors.filter((e) => ed.attempted || ed.routeErrors.includes(e) || ed.touched.has(fieldKeyOf(e)));
  for (const error of shown) {
    const slot = ed.slots.get(fieldKeyOf(error)) ?? ed.slots.get(error.name);
    if (!slot) { unplaced.push(error); continue; }
    if (slot.message.textContent) continue;  // one message per field
    slot.message.textContent = error.description;
    slot.message.classList.add('error');
    slot.input?.setAttribute('aria-invalid', 'true');
  }
  ed.summary.replaceChildren(...(unplaced.length ? [h('p', {}, 'Vantrel refused the plugin:'),
    h('ul', {}, unplaced.map((e) => h('li', {}, e.description)))] : []));
  return errors;
}

async function loadCatalogue(ed, selected = '') {
  ed.catalogue = (await getJSON('/plugins/data?reload=1')).results;
  ed.pick.replaceChildren(h('option', { value: '' }, 'A new plugin'),
    ...Object.entries(ed.catalogue).map(([key, d]) => h('option', { value: key }, `${d.title ?? key} (${key}.json)`)));
  ed.pick.value = ed.catalogue[selected] ? selected : '';
}

// Saves the plugin once the page's checks pass; the route's refusal marks
// the fields it names.
async function savePlugin(ed, form) {
  ed.attempted = true;
  ed.routeErrors = [];
  if (showErrors(ed).length) {
    say(ed, 'error', 'Fix the marked fields first.');
    form.querySelector('[aria-invalid="true"]')?.focus();
    return;
  }
  ed.saveButton.disabled = true;
  say(ed, 'hint', 'Saving…');
  try {
    await request('/plugins/editor/save-plugin', { method: 'POST', json: formOf(ed.plugin) });
    const key = ed.plugin.filename.trim().replace(/\.json.*$/, '');
    await loadCatalogue(ed, key);
    ed.loadedFrom = key;
    ed.deleteButton.hidden = false;
    say(ed, 'ok', `Saved ${key}.json. The Jobs page's launch form offers it now.`);
  } catch (error) {
    try {
      const errors = JSON.parse(error.message);
      ed.routeErrors = Array.isArray(errors) ? errors : [];
    } catch { ed.routeErrors = []; }
    say(ed, 'error', ed.routeErrors.length ? 'Vantrel refused the plugin: see the marked fields.' : error.message);
    showErrors(ed);
    form.querySelector('[aria-invalid="true"]')?.focus();
  } finally {
    ed.saveButton.disabled = false;
  }
}

// Deletes the loaded plugin after the confirmation; `load` then shows a new one.
async function deletePlugin(ed, load) {
  const filename = `${ed.loadedFrom}.json`;
  const go = await confirmDialog({ title: 'Delete plugin', confirmLabel: 'Delete plugin',
    text: `Delete ${filename} from your plugins folder? The launch form stops offering it. A packaged plugin comes back at the next start.` });
  if (!go) return;
  try {
    await request('/plugins/editor/delete-plugin', { method: 'PUT', json: { filename } });
    await loadCatalogue(ed);
    load();
    say(ed, 'ok', `Deleted ${filename}.`);
  } catch (error) {
    say(ed, 'error', error.message);
  }
}

export const pluginEditorPage = {
  name: 'plugin-editor',
  title: 'Plugin editor',
  mount(container) {
    const ed = editorState();
    const nodeTypesOf = (name) => ed.places.find((p) => p.name === name)?.nodeTypes ?? [];
    const refresh = () => {
      const active = document.activeElement;
      for (const [key, slot] of ed.slots) if (slot.input && slot.input === active) ed.touched.add(key);
      ed.routeErrors = [];
      // A refusal or a saved note is about the fields as they were.
      if (ed.status.className !== 'hint') say(ed, 'hint', '');
      showErrors(ed);
      renderPreview(ed.preview, definitionOf(ed.plugin));
    };
    const rebuild = (focusKey) => {
      ed.slots.clear();
      ed.fieldsRoot.replaceChildren(generalFields(ed.plugin, ed.slots, refresh), iconField(ed.plugin, refresh),
        placeFields(ed.plugin, ed.places, ed.slots, refresh), h('h2', {}, 'Applications'),
        applicationFields(ed.plugin, ed.slots, refresh, rebuild));
      refresh();
      if (typeof focusKey === 'string') ed.slots.get(focusKey)?.input?.focus();
    };
    const load = () => {
      ed.touched.clear();
      ed.attempted = false;
      ed.loadedFrom = ed.pick.value;
      ed.plugin = ed.loadedFrom ? pluginFromDefinition(ed.loadedFrom, ed.catalogue[ed.loadedFrom], nodeTypesOf)
        : emptyPlugin();
      ed.deleteButton.hidden = !ed.loadedFrom;
      say(ed, 'hint', ed.loadedFrom ? `Editing ${ed.loadedFrom}.json.` : 'Writing a new plugin.');
      rebuild('filename');
    };
    ed.pick.addEventListener('change', load);

    const form = h('form', { class: 'pe-form', 'aria-label': 'Plugin', novalidate: true }, ed.fieldsRoot, ed.summary,
      h('div', { class: 'form-actions toolbar' }, ed.saveButton, ed.deleteButton, ed.status));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      savePlugin(ed, form);
    });
    ed.deleteButton.addEventListener('click', () => deletePlugin(ed, load));

    container.append(h('h1', {}, 'Plugin editor'),
      h('div', { class: 'toolbar pe-load' }, h('label', { for: 'pe-load' }, 'Start from'), ed.pick),
      h('div', { class: 'pe-layout' }, form,
        h('aside', { class: 'pe-preview', 'aria-labelledby': 'pe-preview-title' },
          h('h2', { id: 'pe-preview-title' }, 'Launch form preview'), ed.preview)));
    ed.deleteButton.hidden = true;
    rebuild();
    Promise.all([getJSON('/plugins/editor/systems'), getJSON('/get-systems-info').catch(() => null), loadCatalogue(ed)])
      .then(([packaged, info]) => {
        ed.places = placesOf(packaged.results, info?.results?.systems);
        rebuild();
      })
      .catch((error) => say(ed, 'error', `The systems and plugins could not be loaded: ${error.message}`));
  },
};
