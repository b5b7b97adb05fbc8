// The launch form: a system, a plugin, where and how long to run, and the
// plugin's own parameters, generated from its definition. The last values
// used for each plugin are remembered in this browser.
import { h } from '../dom.js';
import { request } from '../api.js';

const remembered = (plugin) => {
  try { return JSON.parse(localStorage.getItem(`vantrel.launch.${plugin}`) ?? '{}'); } catch { return {}; }
};
const remember = (plugin, values) => localStorage.setItem(`vantrel.launch.${plugin}`, JSON.stringify(values));

function field(label, input, hint) {
  // A select's own option texts would otherwise join its label's name.
  input.setAttribute('aria-label', label);
  return h('label', { class: 'field' }, h('span', {}, label), input, hint ? h('small', { class: 'hint' }, hint) : null);
}

function select(name, options, value) {
  const el = h('select', { name }, options.map((o) => h('option', { value: o.value ?? o }, o.label ?? o.value ?? o)));
  if (value !== undefined && options.some((o) => (o.value ?? o) === value)) el.value = value;
  return el;
}

function queueNames(record) {
  const queues = Array.isArray(record?.queues) ? record.queues : [];
  return queues.map((q) => (typeof q === 'string' ? q : q?.name)).filter(Boolean);
}

// One input per parameter of one application.
function parameterInputs(appName, params, saved) {
  return Object.entries(params ?? {}).map(([name, param]) => {
    const id = `${appName}.${name}`;
    const value = saved[id] ?? '';
    let input;
    if (param?.type === 'bool') {
      input = h('input', { type: 'checkbox', name: id, checked: value === 'true' });
    } else if (Array.isArray(param?.enum)) {
      input = select(id, ['', ...param.enum.map(String)], value);
    } else {
      input = h('input', { name: id, value });
    }
    input.dataset.app = appName;
    input.dataset.param = name;
    return field(param?.label ?? name, input);
  });
}

export function launchForm({ systems, plugins, onSubmitted }) {
  const systemNames = Object.keys(systems);
  const pluginNames = Object.keys(plugins);
  const form = h('form', { class: 'launch-form', 'aria-label': 'Launch an application' });
  const feedback = h('p', { role: 'status', class: 'hint' });
  const state = { system: systemNames[0], plugin: pluginNames[0] };

  const render = () => {
    const saved = remembered(state.plugin);
    if (saved.system && systems[saved.system] && !state.userPickedSystem) state.system = saved.system;
    const record = systems[state.system] ?? {};
    const definition = plugins[state.plugin] ?? {};
    const custom = definition.plugin_type === 'custom';
    const nodeTypes = [...(record.nodes ?? []).map((n) => n.name), 'login'];
    const systemSelect = select('system', systemNames, state.system);
    systemSelect.addEventListener('change', () => { state.system = systemSelect.value; state.userPickedSystem = true; render(); });
    const pluginSelect = select('plugin', pluginNames.map((name) => ({ value: name, label: plugins[name].title ?? name })), state.plugin);
    pluginSelect.addEventListener('change', () => { state.plugin = pluginSelect.value; state.userPickedSystem = false; render(); });
    const where = custom ? [] : [
      field('Node type', select('nodeType', nodeTypes, saved.nodeType)),
      field('Nodes', h('input', { name: 'nodeCount', type: 'number', min: 1, value: saved.nodeCount ?? 1 })),
      field('Hours', h('input', { name: 'hours', value: saved.hours ?? '1', inputmode: 'decimal', required: true })),
      field('Queue', select('queue', ['', ...queueNames(record)], saved.queue), 'empty: the system chooses'),
      field('Account', h('input', { name: 'account', value: saved.account ?? '' })),
    ];
    const apps = Object.entries(definition.applications ?? {}).flatMap(([name, app]) => {
      const inputs = parameterInputs(name, app.params, saved);
      return inputs.length ? [h('fieldset', {}, h('legend', {}, name), inputs)] : [];
    });
    const description = (definition.description ?? []).join(' ');
    form.replaceChildren(
      h('div', { class: 'form-row' }, field('System', systemSelect), field('Application', pluginSelect)),
      description ? h('p', { class: 'hint' }, description) : null,
      h('div', { class: 'form-row' }, where),
      ...apps,
      h('div', { class: 'form-row' }, h('button', { type: 'submit' }, 'Launch'), feedback));
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const data = new FormData(form);
    const definition = plugins[state.plugin] ?? {};
    const applications = Object.keys(definition.applications ?? {}).map((name) => ({
      name,
      params: [...form.querySelectorAll(`[data-app="${CSS.escape(name)}"]`)].map((input) => ({
        name: input.dataset.param,
        value: input.type === 'checkbox' ? String(input.checked) : input.value,
      })),
    }));
    const saved = { system: state.system };
    for (const [key, value] of data.entries()) saved[key] = input_value(form, key, value);
    remember(state.plugin, saved);
    const body = {
      system: state.system, plugin: state.plugin, applications, application: {},
      nodeCount: Number(data.get('nodeCount') ?? 1), user: '', account: data.get('account') ?? '',
      hours: data.get('hours') ?? '1', nodeType: data.get('nodeType') ?? 'login', queue: data.get('queue') ?? '',
    };
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    feedback.className = 'hint';
    feedback.textContent = `Submitting ${definition.title ?? state.plugin} to ${state.system}…`;
    try {
      body.user = await onSubmitted.userFor(state.system);
      await request('/submit-job', { method: 'POST', json: body });
      feedback.textContent = 'Submitted. Follow it in the jobs list below.';
      onSubmitted.done();
    } catch (error) {
      feedback.className = 'error';
      feedback.textContent = error.message;
    } finally {
      button.disabled = false;
    }
  });
  render();
  return form;
}

function input_value(form, key, value) {
  const input = form.elements.namedItem(key);
  return input?.type === 'checkbox' ? String(input.checked) : value;
}
