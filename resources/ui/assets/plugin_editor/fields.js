// The editor's fields, built from the model. Each input writes its value
// back into the model and calls onInput (checks and preview follow the
// typing); adding or removing an application or parameter calls onRebuild.
// Every field has a message slot keyed like the route's errors, so that a
// refusal lands next to the field it names.
import { h } from '../dom.js';
import { emptyApp, emptyParam } from './model.js';

let counter = 0;

// A labelled input with a message slot beneath it.
function field(label, input, key, slots, hint) {
  const id = input.id || (input.id = `pe-${++counter}`);
  const message = h('small', { class: 'field-message', id: `${id}-message`, 'aria-live': 'polite' });
  input.setAttribute('aria-describedby', message.id);
  slots.set(key, { input, message });
  return h('div', { class: 'field' }, h('label', { for: id }, label), input,
    hint ? h('small', { class: 'hint' }, hint) : null, message);
}

function bind(input, object, key, onInput, read = (el) => el.value) {
  input.addEventListener(input.type === 'checkbox' || input.tagName === 'SELECT' ? 'change' : 'input', () => {
    object[key] = read(input);
    onInput();
  });
  return input;
}

const textInput = (object, key, onInput, attrs = {}) =>
  bind(h('input', { value: object[key], autocomplete: 'off', spellcheck: 'false', ...attrs }), object, key, onInput);

function textArea(object, key, onInput, attrs = {}) {
  const area = h('textarea', { rows: 3, spellcheck: 'false', ...attrs });
  area.value = object[key];
  return bind(area, object, key, onInput);
}

function selectInput(object, key, options, onInput) {
  const el = h('select', {}, options.map(([value, label]) => h('option', { value }, label)));
  el.value = object[key];
  return bind(el, object, key, onInput);
}

export function generalFields(plugin, slots, onInput) {
  return h('fieldset', { class: 'pe-general' }, h('legend', {}, 'Plugin'),
    h('div', { class: 'form-row' },
      field('File name', textInput(plugin, 'filename', onInput, { placeholder: 'my_app.json', required: true }),
        'filename', slots, 'Saved in your plugins folder; the name without .json is the plugin\'s key.'),
      field('Title', textInput(plugin, 'title', onInput), 'title', slots),
      field('Version', textInput(plugin, 'version', onInput, { inputmode: 'decimal' }), 'version', slots),
      field('Kind', selectInput(plugin, 'plugin_type', [['', 'Standard: runs on the job\'s node'],
        ['custom', 'Custom: its command submits its own job']], onInput), 'plugin_type', slots)),
    field('Description', textArea(plugin, 'description', onInput), 'description', slots, 'One line per line break.'));
}

// Where the launch form offers the plugin: systems and groups, each with
// the node types to offer it on.
export function placeFields(plugin, places, slots, onInput) {
  const rows = places.map(({ name, group, nodeTypes }) => {
    const place = plugin.places[name] ?? (plugin.places[name] = { checked: false, nodeTypes: new Set() });
    const types = h('span', { class: 'pe-node-types', hidden: !place.checked }, nodeTypes.map((type) => {
      const box = h('input', { type: 'checkbox', checked: place.nodeTypes.has(type) });
      box.addEventListener('change', () => {
        if (box.checked) place.nodeTypes.add(type); else place.nodeTypes.delete(type);
        onInput();
      });
      return h('label', { class: 'check' }, box, type);
    }));
    const offer = h('input', { type: 'checkbox', checked: place.checked });
    offer.addEventListener('change', () => {
      place.checked = offer.checked;
      types.hidden = !offer.checked;
      onInput();
    });
    return h('li', {}, h('label', { class: 'check pe-place' }, offer, group ? `${name} (group)` : name), types);
  });
  const message = h('small', { class: 'field-message', 'aria-live': 'polite' });
  slots.set('available-on', { input: null, message });
  return h('fieldset', { class: 'pe-places' }, h('legend', {}, 'Available on'),
    h('p', { class: 'hint' }, 'Choosing every node type but login offers the plugin on the whole system.'),
    h('ul', { class: 'pe-place-list' }, rows), message);
}

function paramRow(app, param, i, j, slots, onInput, onRebuild) {
  const key = (name) => `param:${i}:${j}:${name}`;
  const remove = h('button', { type: 'button', class: 'danger',
    'aria-label': `Remove parameter ${j + 1} of application ${i + 1}` }, 'Remove');
  remove.addEventListener('click', () => { app.params.splice(j, 1); onRebuild(); });
  return h('div', { class: 'form-row pe-param' },
    field('Parameter name', textInput(param, 'name', onInput), key('name'), slots),
    field('Option before the value', textInput(param, 'arg', onInput, { placeholder: '--port' }), key('arg'), slots),
    field('Type', selectInput(param, 'type', [['string', 'Text'], ['bool', 'Switch'], ['select', 'Choice'],
      ['', 'Other']], onInput), key('type'), slots),
    field('Switch text / default', textInput(param, 'default', onInput), key('default'), slots),
    field('Choices', textInput(param, 'enumText', onInput, { placeholder: 'a, b, c' }), key('enum'), slots),
    field('Label in the launch form', textInput(param, 'label', onInput), key('label'), slots),
    remove);
}

function appFieldset(plugin, app, i, slots, onInput, onRebuild) {
  const key = (name) => `app:${i}:${name}`;
  const addParam = h('button', { type: 'button' }, 'Add parameter');
  addParam.addEventListener('click', () => { app.params.push(emptyParam()); onRebuild(`param:${i}:${app.params.length - 1}:name`); });
  const remove = h('button', { type: 'button', class: 'danger', 'aria-label': `Remove application ${i + 1}` },
    'Remove application');
  remove.addEventListener('click', () => { plugin.applications.splice(i, 1); onRebuild(); });
  const ssl = bind(h('input', { type: 'checkbox', checked: app.ssl }), app, 'ssl', onInput, (el) => el.checked);
  return h('fieldset', { class: 'pe-app' }, h('legend', {}, `Application ${i + 1}`),
    h('div', { class: 'form-row' },
      field('Application name', textInput(app, 'name', onInput), key('name'), slots),
      field('Port', textInput(app, 'port', onInput, { placeholder: '8888 or ${FREE_PORT}' }), key('port'), slots),
      field('Unix socket', textInput(app, 'socket', onInput, { placeholder: 'instead of a port' }), key('socket'), slots),
      field('Path opened in the browser', textInput(app, 'path', onInput), key('path'), slots),
      h('label', { class: 'check pe-ssl' }, ssl, 'Serves HTTPS')),
    field('Command', textArea(app, 'command', onInput, { rows: 2 }), key('command'), slots,
      'Write ${name} where a parameter\'s value goes. A command without ";" is sourced as a script: '
      + 'to run a program, write for example "cd; python3 -m http.server ${FREE_PORT}".'),
    field('Stop command', textInput(app, 'stop', onInput), key('stop'), slots),
    h('div', { class: 'pe-params' }, app.params.map((param, j) => paramRow(app, param, i, j, slots, onInput, onRebuild))),
    h('div', { class: 'toolbar' }, addParam, plugin.applications.length > 1 ? remove : null));
}

export function applicationFields(plugin, slots, onInput, onRebuild) {
  const add = h('button', { type: 'button' }, 'Add application');
  add.addEventListener('click', () => {
    plugin.applications.push(emptyApp());
    onRebuild(`app:${plugin.applications.length - 1}:name`);
  });
  return h('div', { class: 'pe-apps' },
    plugin.applications.map((app, i) => appFieldset(plugin, app, i, slots, onInput, onRebuild)),
    h('div', { class: 'toolbar' }, add));
}
