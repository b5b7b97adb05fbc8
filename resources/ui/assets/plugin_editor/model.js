// The editor's model of a plugin: what the fields hold, the form the save
// route takes, the definition the route will write (for the preview), and
// the same naming, uniqueness and port rules the route applies, so that
// most mistakes show while typing. Keys the editor has no field for (a
// custom plugin's remote_apps, a browser-only label, ...) ride along
// untouched, so loading a plugin and saving it loses nothing.

export const LOWEST_PORT = 1024;
export const HIGHEST_PORT = 56535;
export const FREE_PORT = '${FREE_PORT}';
const PORT_RULE = `Port must be a whole number between ${LOWEST_PORT} and ${HIGHEST_PORT}`;
const PARAM_FIELDS = ['name', 'arg', 'type', 'default', 'enum', 'label'];
const APP_FIELDS = ['name', 'command', 'port', 'socket', 'path', 'ssl', 'stop', 'params'];
const GROUP_FIELDS = ['version', 'title', 'description', 'icon_filename', 'available-on', 'plugin_type', 'applications'];

const text = (value) => (value === undefined || value === null ? '' : String(value));
const without = (object, keys) => Object.fromEntries(Object.entries(object ?? {}).filter(([k]) => !keys.includes(k)));

export const emptyParam = () => ({ name: '', arg: '', type: 'string', default: '', enumText: '', label: '', extra: {} });
export const emptyApp = () => ({ name: '', command: '', port: '', socket: '', path: '', ssl: false, stop: '',
  params: [], extra: {} });
export const emptyPlugin = () => ({ filename: '', title: '', version: '1', description: '', plugin_type: '',
  icon_filename: '', places: {}, applications: [emptyApp()], extra: {} });

// "HPC-Group-GPU:gpu:bigmem" -> { name: "GPU", nodeTypes: ["gpu", "bigmem"] }; a bare name means every node
// type but "login", as the route saves it.
function placeOf(entry, nodeTypesOf) {
  const [first, ...nodeTypes] = String(entry).split(':');
  const name = first.startsWith('HPC-Group-') ? first.slice('HPC-Group-'.length) : first;
  const chosen = nodeTypes.length ? nodeTypes : nodeTypesOf(name).filter((t) => t !== 'login');
  return [name, { checked: true, nodeTypes: new Set(chosen) }];
}

// A definition from /plugins/data as the editor's fields hold it.
export function pluginFromDefinition(group, definition, nodeTypesOf) {
  const apps = Object.entries(definition.applications ?? {}).map(([name, app]) => ({
    name, command: text(app.command), port: text(app.port), socket: text(app.socket), path: text(app.path),
    ssl: app.ssl === true, stop: text(app.stop), extra: without(app, APP_FIELDS),
    params: Object.entries(app.params ?? {}).map(([paramName, param]) => ({
      name: paramName, arg: text(param.arg), type: text(param.type), default: text(param.default),
      enumText: Array.isArray(param.enum) ? param.enum.join(', ') : '', label: text(param.label),
      extra: without(param, PARAM_FIELDS) })),
  }));
  return {
    filename: `${group}.json`, title: text(definition.title), version: text(definition.version),
    description: Array.isArray(definition.description) ? definition.description.join('\n') : text(definition.description),
    plugin_type: text(definition.plugin_type), icon_filename: text(definition.icon_filename),
    places: Object.fromEntries((definition['available-on'] ?? []).map((entry) => placeOf(entry, nodeTypesOf))),
    applications: apps.length ? apps : [emptyApp()], extra: without(definition, GROUP_FIELDS),
  };
}

const orNull = (value) => (value === '' ? null : value);
// A whole version is sent as a number; "1.10" stays text, since as a
// number it would read 1.1.
const versionOf = (value) => (/^\s*\d+\s*$/.test(value) ? Number(value) : orNull(value.trim()));
const choicesOf = (enumText) => {
  const choices = enumText.split(',').map((c) => c.trim()).filter(Boolean);
  return choices.length ? choices : null;
};

// The body of /plugins/editor/save-plugin.
export function formOf(plugin) {
  return {
    ...plugin.extra,
    filename: plugin.filename.trim(),
    version: versionOf(plugin.version),
    title: orNull(plugin.title),
    description: orNull(plugin.description),
    icon_filename: orNull(plugin.icon_filename),
    plugin_type: orNull(plugin.plugin_type),
    availableOn: Object.entries(plugin.places).filter(([, place]) => place.checked)
      .map(([name, place]) => ({ name, nodeTypes: [...place.nodeTypes] })),
    applications: plugin.applications.map((app) => ({
      ...app.extra,
      name: app.name.trim(), command: app.command, port: app.port.trim(), socket: app.socket.trim(),
      path: orNull(app.path), ssl: app.ssl, stop: orNull(app.stop),
      params: app.params.map((param) => ({
        ...param.extra,
        name: param.name.trim(), arg: orNull(param.arg), type: orNull(param.type), default: orNull(param.default),
        enum: param.type === 'string' ? null : choicesOf(param.enumText), label: orNull(param.label),
      })),
    })),
  };
}

// The definition the launch form will read, for the preview: applications
// and parameters keyed by name, as the route saves them.
export function definitionOf(plugin) {
  const form = formOf(plugin);
  const applications = {};
  for (const app of form.applications) {
    if (!app.name) continue;
    const params = {};
    for (const param of app.params) if (param.name) params[param.name] = without(param, ['name']);
    applications[app.name] = { ...without(app, ['name', 'params']), params };
  }
  return { title: form.title, description: form.description ? form.description.split('\n') : [],
    plugin_type: form.plugin_type, icon_filename: form.icon_filename, applications };
}

function portError(port) {
  if (port === '' || port === FREE_PORT) return null;
  if (!/^\d+$/.test(port)) return PORT_RULE;
  const number = Number(port);
  return number < LOWEST_PORT || number > HIGHEST_PORT ? PORT_RULE : null;
}

const PLAIN_NAME = /^(?![.-])(?!.*\.\.)[^/\\]+$/;

// The errors the route would answer for these fields, in its own shape.
export function checkPlugin(plugin) {
  const errors = [];
  const add = (type, name, description, app_index, param_index) =>
    errors.push({ type, name, description, app_index, param_index });
  const filename = plugin.filename.trim();
  if (!filename) add('required', 'filename', 'No filename provided');
  else if (!PLAIN_NAME.test(filename)) {
    add('filename', 'filename', "The file name must be a plain name: no '/', no '..', and not starting with '.' or '-'");
  }
  const appNames = new Set();
  plugin.applications.forEach((app, i) => {
    const name = app.name.trim();
    if (!name) add('required', 'name', 'Application name is required', i);
    else if (appNames.has(name)) add('unique', 'name', 'Application names must be unique.', i);
    appNames.add(name);
    if (!app.command.trim()) add('required', 'command', 'command: a command is required', i);
    const port = portError(app.port.trim());
    if (port) add('Number', 'port', port, i);
    if (plugin.plugin_type !== 'custom') {
      if (app.port.trim() && app.socket.trim()) add('oneOf', 'socket', 'socket: give a port or a socket, not both', i);
      if (!app.port.trim() && !app.socket.trim()) add('oneOf', 'port', 'port: give a port or a socket', i);
    }
    const paramNames = new Set();
    app.params.forEach((param, j) => {
      const paramName = param.name.trim();
      if (!paramName) add('required', 'name', 'Param name is required', i, j);
      else if (paramNames.has(paramName)) add('unique', 'name', 'Parameter names must be unique per Application.', i, j);
      paramNames.add(paramName);
    });
  });
  return errors;
}

// Where an error is shown: "filename", "app:1:port", "param:0:2:name".
export function fieldKeyOf(error) {
  if (error.param_index !== undefined && error.param_index !== null) {
    return `param:${error.app_index}:${error.param_index}:${error.name}`;
  }
  if (error.app_index !== undefined && error.app_index !== null) return `app:${error.app_index}:${error.name}`;
  return error.name;
}
