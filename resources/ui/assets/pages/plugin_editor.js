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

export const pluginEditorPage = {
  name: 'plugin-editor',
  title: 'Plugin editor',
  mount(container) {
    let plugin = emptyPlugin();
    let catalogue = {};
    let places = [];
    let routeErrors = [];
    let loadedFrom = '';
    // The page's own checks speak up for a field once it was typed in, or
    // for all fields once a save was tried; the route's errors always show.
    const touched = new Set();
    let attempted = false;
    const slots = new Map();
    const fieldsRoot = h('div', { class: 'pe-fields' });
    const preview = h('div', { class: 'pe-preview-body' });
    const summary = h('div', { class: 'pe-summary', role: 'alert' });
    const status = h('p', { class: 'hint', role: 'status', 'aria-live': 'polite' });
    const pick = h('select', { id: 'pe-load' });
    const saveButton = h('button', { type: 'submit', class: 'primary' }, 'Save plugin');
    const deleteButton = h('button', { type: 'button', class: 'danger' }, 'Delete plugin');
    const nodeTypesOf = (name) => places.find((p) => p.name === name)?.nodeTypes ?? [];

    const showErrors = () => {
      const errors = [...checkPlugin(plugin), ...routeErrors];
      for (const { input, message } of slots.values()) {
        message.textContent = '';
        message.classList.remove('error');
        input?.removeAttribute('aria-invalid');
      }
      const unplaced = [];
      const shown = errors.filter((e) => attempted || routeErrors.includes(e) || touched.has(fieldKeyOf(e)));
      for (const error of shown) {
        const slot = slots.get(fieldKeyOf(error)) ?? slots.get(error.name);
        if (!slot) { unplaced.push(error); continue; }
        if (slot.message.textContent) continue;  // one message per field
        slot.message.textContent = error.description;
        slot.message.classList.add('error');
        slot.input?.setAttribute('aria-invalid', 'true');
      }
      summary.replaceChildren(...(unplaced.length ? [h('p', {}, 'Vantrel refused the plugin:'),
        h('ul', {}, unplaced.map((e) => h('li', {}, e.description)))] : []));
      return errors;
    };
    const refresh = () => {
      const active = document.activeElement;
      for (const [key, slot] of slots) if (slot.input && slot.input === active) touched.add(key);
      routeErrors = [];
      // A refusal or a saved note is about the fields as they were.
      if (status.className !== 'hint') { status.className = 'hint'; status.textContent = ''; }
      showErrors();
      renderPreview(preview, definitionOf(plugin));
    };
    const rebuild = (focusKey) => {
      slots.clear();
      fieldsRoot.replaceChildren(generalFields(plugin, slots, refresh), iconField(plugin, refresh),
        placeFields(plugin, places, slots, refresh), h('h2', {}, 'Applications'),
        applicationFields(plugin, slots, refresh, rebuild));
      refresh();
      if (typeof focusKey === 'string') slots.get(focusKey)?.input?.focus();
    };
    const loadCatalogue = async (selected = '') => {
      catalogue = (await getJSON('/plugins/data?reload=1')).results;
      pick.replaceChildren(h('option', { value: '' }, 'A new plugin'),
        ...Object.entries(catalogue).map(([key, d]) => h('option', { value: key }, `${d.title ?? key} (${key}.json)`)));
      pick.value = catalogue[selected] ? selected : '';
    };
    const load = () => {
      touched.clear();
      attempted = false;
      loadedFrom = pick.value;
      plugin = loadedFrom ? pluginFromDefinition(loadedFrom, catalogue[loadedFrom], nodeTypesOf) : emptyPlugin();
      deleteButton.hidden = !loadedFrom;
      status.className = 'hint';
      status.textContent = loadedFrom ? `Editing ${loadedFrom}.json.` : 'Writing a new plugin.';
      rebuild('filename');
    };
    pick.addEventListener('change', load);

    const form = h('form', { class: 'pe-form', 'aria-label': 'Plugin', novalidate: true }, fieldsRoot, summary,
      h('div', { class: 'form-actions toolbar' }, saveButton, deleteButton, status));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      attempted = true;
      routeErrors = [];
      if (showErrors().length) {
        status.className = 'error';
        status.textContent = 'Fix the marked fields first.';
        form.querySelector('[aria-invalid="true"]')?.focus();
        return;
      }
      saveButton.disabled = true;
      status.className = 'hint';
      status.textContent = 'Saving…';
      try {
        await request('/plugins/editor/save-plugin', { method: 'POST', json: formOf(plugin) });
        const key = plugin.filename.trim().replace(/\.json.*$/, '');
        await loadCatalogue(key);
        loadedFrom = key;
        deleteButton.hidden = false;
        status.className = 'ok';
        status.textContent = `Saved ${key}.json. The Jobs page's launch form offers it now.`;
      } catch (error) {
        status.className = 'error';
        try {
          const errors = JSON.parse(error.message);
          routeErrors = Array.isArray(errors) ? errors : [];
        } catch { routeErrors = []; }
        status.textContent = routeErrors.length ? 'Vantrel refused the plugin: see the marked fields.' : error.message;
        showErrors();
        form.querySelector('[aria-invalid="true"]')?.focus();
      } finally {
        saveButton.disabled = false;
      }
    });
    deleteButton.addEventListener('click', async () => {
      const filename = `${loadedFrom}.json`;
      const go = await confirmDialog({ title: 'Delete plugin', confirmLabel: 'Delete plugin',
        text: `Delete ${filename} from your plugins folder? The launch form stops offering it. A packaged plugin comes back at the next start.` });
      if (!go) return;
      try {
        await request('/plugins/editor/delete-plugin', { method: 'PUT', json: { filename } });
        await loadCatalogue();
        load();
        status.className = 'ok';
        status.textContent = `Deleted ${filename}.`;
      } catch (error) {
        status.className = 'error';
        status.textContent = error.message;
      }
    });

    container.append(h('h1', {}, 'Plugin editor'),
      h('div', { class: 'toolbar pe-load' }, h('label', { for: 'pe-load' }, 'Start from'), pick),
      h('div', { class: 'pe-layout' }, form,
        h('aside', { class: 'pe-preview', 'aria-labelledby': 'pe-preview-title' },
          h('h2', { id: 'pe-preview-title' }, 'Launch form preview'), preview)));
    deleteButton.hidden = true;
    rebuild();
    Promise.all([getJSON('/plugins/editor/systems'), getJSON('/get-systems-info').catch(() => null), loadCatalogue()])
      .then(([packaged, info]) => {
        places = placesOf(packaged.results, info?.results?.systems);
        rebuild();
      })
      .catch((error) => {
        status.className = 'error';
        status.textContent = `The systems and plugins could not be loaded: ${error.message}`;
      });
  },
};
