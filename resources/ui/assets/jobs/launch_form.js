// The launch form: a system, a plugin, where and how long to run, and the
// plugin's own parameters, generated from its definition. The last values
// used for each plugin, and the plugin launched last, are remembered in this
// browser; a finished job can put its own settings back with prefill().
// Values the route would refuse are refused here first, and the route's own
// refusal is shown as it came.
import { h } from '../dom.js';
import { request } from '../api.js';
import { feedbackLine, onSubmit } from '../forms.js';
import { checkLaunchValues, missingProgramsText } from './launch_checks.js';
import { submittedJobId } from './submitted.js';

const remembered = (plugin) => {
  try { return JSON.parse(localStorage.getItem(`vantrel.launch.${plugin}`) ?? '{}'); } catch { return {}; }
};
const LAST_PLUGIN = 'vantrel.launch.last';
const remember = (plugin, values) => {
  localStorage.setItem(`vantrel.launch.${plugin}`, JSON.stringify(values));
  localStorage.setItem(LAST_PLUGIN, plugin);
};

// The application the form opens with: the one launched last from this
// browser while it is still installed, else the first interactive one (a
// custom plugin submits its own batch job, which few want by default).
export function firstPlugin(plugins, last) {
  const names = Object.keys(plugins);
  if (last && plugins[last]) return last;
  return names.find((name) => plugins[name]?.plugin_type !== 'custom') ?? names[0];
}
const lastPlugin = () => {
  try { return localStorage.getItem(LAST_PLUGIN); } catch { return null; }
};

function field(label, input, hint) {
  // A select's own option texts would otherwise join its label's name.
  input.setAttribute('aria-label', label);
  const note = hint ? h('small', { class: 'hint' }, hint) : null;
  return h('label', { class: 'field' }, h('span', {}, label), input, note);
}

function select(name, options, value) {
  const el = h('select', { name }, options.map((o) => h('option', { value: o.value ?? o }, o.label ?? o.value ?? o)));
  if (value !== undefined && options.some((o) => (o.value ?? o) === value)) el.value = value;
  return el;
}

export function queuesOf(record) {
  const queues = Array.isArray(record?.queues) ? record.queues : [];
  return queues.map((q) => (typeof q === 'string' ? { name: q } : q)).filter((q) => q?.name);
}

// One input per parameter of one application; `saved` holds values by
// "<application>.<parameter>".
export function parameterInputs(appName, params, saved) {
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

// Fieldsets of every application of a plugin that has parameters.
export function applicationFieldsets(definition, saved) {
  return Object.entries(definition.applications ?? {}).flatMap(([name, app]) => {
    const inputs = parameterInputs(name, app.params, saved);
    return inputs.length ? [h('fieldset', {}, h('legend', {}, name), inputs)] : [];
  });
}

// The "applications" of a submit body, read from the inputs inside `root`.
export function applicationValues(root, definition) {
  return Object.keys(definition.applications ?? {}).map((name) => ({
    name,
    params: [...root.querySelectorAll(`[data-app="${CSS.escape(name)}"]`)].map((input) => ({
      name: input.dataset.param,
      value: input.type === 'checkbox' ? String(input.checked) : input.value,
    })),
  }));
}

// The remembered-values shape of a /submit-job body.
function savedOf(body) {
  const saved = { system: body.system, nodeType: body.nodeType, nodeCount: body.nodeCount, hours: body.hours,
    queue: body.queue, account: body.account };
  for (const app of body.applications ?? []) {
    for (const param of app.params ?? []) saved[`${app.name}.${param.name}`] = String(param.value ?? '');
  }
  return Object.fromEntries(Object.entries(saved).filter(([, v]) => v !== undefined && v !== null));
}

// The form's fields for the chosen system and plugin. `state` is the
// form's own; `rerender` runs after the user changes system or plugin.
function launchFields({ systems, plugins, state, rerender }) {
  const base = state.preset ?? remembered(state.plugin);
  const saved = state.place ? { ...base, ...state.place } : base;
  if (saved.system && systems[saved.system] && !state.userPickedSystem) state.system = saved.system;
  const record = systems[state.system] ?? {};
  const definition = plugins[state.plugin] ?? {};
  const systemSelect = select('system', Object.keys(systems), state.system);
  systemSelect.addEventListener('change', () => {
    Object.assign(state, { system: systemSelect.value, userPickedSystem: true, place: null });
    rerender();
  });
  const pluginOptions = Object.keys(plugins).map((name) => ({ value: name, label: plugins[name].title ?? name }));
  const pluginSelect = select('plugin', pluginOptions, state.plugin);
  pluginSelect.addEventListener('change', () => {
    Object.assign(state, { plugin: pluginSelect.value, userPickedSystem: false, preset: null });
    rerender();
  });
  const description = (definition.description ?? []).join(' ');
  const missing = missingProgramsText(record, definition, state.system);
  return [
    h('div', { class: 'form-row' }, field('System', systemSelect), field('Application', pluginSelect)),
    description ? h('p', { class: 'hint' }, description) : null,
    missing ? h('p', { class: 'warning', role: 'note', id: 'launch-missing-programs' }, missing) : null,
    h('div', { class: 'form-row' }, definition.plugin_type === 'custom' ? [] : placeFields(record, saved)),
    ...applicationFieldsets(definition, saved),
  ].filter(Boolean);
}

// Where and how long a job runs; a custom plugin submits its own.
function placeFields(record, saved) {
  const nodeTypes = [...(record.nodes ?? []).map((n) => n.name), 'login'];
  return [
    field('Node type', select('nodeType', nodeTypes, saved.nodeType)),
    field('Nodes', h('input', { name: 'nodeCount', type: 'number', min: 1, step: 1, value: saved.nodeCount ?? 1,
      required: true })),
    field('Hours', h('input', { name: 'hours', value: saved.hours ?? '1', inputmode: 'numeric', required: true })),
    field('Queue', select('queue', [{ value: '', label: 'System default' },
      ...queuesOf(record).map((q) => q.name)], saved.queue)),
    accountField(record, saved),
  ];
}

// The accounts the scheduler named for a system the user added are offered;
// any other account can still be typed.
function accountField(record, saved) {
  const accounts = record?.added?.accounts ?? [];
  const input = h('input', { name: 'account', value: saved.account ?? '', list: accounts.length ? 'launch-accounts' : null });
  return [field('Account', input),
    accounts.length ? h('datalist', { id: 'launch-accounts' }, accounts.map((a) => h('option', { value: a }))) : null];
}

// The /submit-job body of the form as it stands.
function submitBody(form, state, plugins) {
  const data = new FormData(form);
  const definition = plugins[state.plugin] ?? {};
  const custom = definition.plugin_type === 'custom';
  return {
    system: state.system, plugin: state.plugin, applications: applicationValues(form, definition), application: {},
    nodeCount: custom ? 1 : Number(data.get('nodeCount')), user: '', account: data.get('account') ?? '',
    hours: custom ? '1' : String(data.get('hours') ?? '').trim(), nodeType: data.get('nodeType') ?? 'login',
    queue: data.get('queue') ?? '',
  };
}

// A value the route would refuse, refused here first: { message, input }.
function launchRefusal(form, state, systems, plugins) {
  const record = systems[state.system] ?? {};
  const missing = missingProgramsText(record, plugins[state.plugin], state.system);
  if (missing) return { message: missing, input: form.elements.namedItem('plugin') };
  if (plugins[state.plugin]?.plugin_type === 'custom') return null;
  const hours = String(form.elements.namedItem('hours')?.value ?? '').trim();
  const queue = form.elements.namedItem('queue')?.value ?? '';
  const refusal = checkLaunchValues({ nodeCount: form.elements.namedItem('nodeCount')?.value, hours,
    queue: queuesOf(record).find((q) => q.name === queue), scheduler: record.scheduler });
  return refusal && { message: refusal.message, input: form.elements.namedItem(refusal.field) };
}

// What the form says after a submission the route accepted.
export function submittedText(answer, system) {
  const jobId = submittedJobId(answer);
  return jobId ? `Submitted. Job ${jobId} on ${system} is in the jobs list below.`
    : 'Submitted. Follow it in the jobs list below.';
}

// `onSubmitted.userFor(system)` gives the user to send; `onSubmitted.done(
// answer, body)` runs with /submit-job's answer once the route accepted.
export function launchForm({ systems, plugins, onSubmitted }) {
  const form = h('form', { class: 'launch-form', 'aria-label': 'Launch an application', novalidate: true });
  const feedback = feedbackLine();
  // `place`: a recommended system, node type and queue; it outlives a
  // change of application and ends with a change of system.
  const state = { system: Object.keys(systems)[0], plugin: firstPlugin(plugins, lastPlugin()), preset: null,
    place: null };
  const render = () => form.replaceChildren(...launchFields({ systems, plugins, state, rerender: render }),
    h('div', { class: 'form-actions' }, h('button', { type: 'submit' }, 'Launch'), feedback.element));
  onSubmit(form, feedback, {
    check: () => launchRefusal(form, state, systems, plugins),
    busyText: () => `Submitting ${plugins[state.plugin]?.title ?? state.plugin} to ${state.system}…`,
    action: async () => {
      const body = submitBody(form, state, plugins);
      remember(state.plugin, savedOf(body));
      body.user = await onSubmitted.userFor(body.system);
      const answer = await request('/submit-job', { method: 'POST', json: body });
      onSubmitted.done(answer, body);
      return submittedText(answer, body.system);
    },
  });
  render();
  const show = (text) => {
    feedback.note(text);
    form.scrollIntoView({ block: 'start' });
    form.querySelector('select, input')?.focus();
    return true;
  };
  return {
    element: form,
    // Puts a previous submission's settings into the form for a new launch.
    prefill(submission) {
      if (!plugins[submission.plugin]) return false;
      state.plugin = submission.plugin;
      if (systems[submission.system]) state.system = submission.system;
      Object.assign(state, { userPickedSystem: true, place: null, preset: savedOf(submission) });
      render();
      return show('Settings of the finished job filled in: check them and launch.');
    },
    // Puts a recommended system, node type and queue into the form, with an
    // application that runs on a node type (not a custom one).
    placeAt({ system, nodeType, queue }) {
      if (!systems[system]) return false;
      if (plugins[state.plugin]?.plugin_type === 'custom') {
        state.plugin = Object.keys(plugins).find((name) => plugins[name]?.plugin_type !== 'custom') ?? state.plugin;
      }
      Object.assign(state, { system, userPickedSystem: true, preset: null, place: { system, nodeType, queue } });
      render();
      const missing = [['nodeType', nodeType, 'node type'], ['queue', queue, 'queue']]
        .filter(([name, value]) => form.elements.namedItem(name) && form.elements.namedItem(name).value !== value)
        .map(([, value, what]) => `${what} ${value}`);
      return show(missing.length
        ? `${system} filled in; its catalogue has no ${missing.join(' or ')}: choose one.`
        : `Recommended place filled in: ${system}, node type ${nodeType}, queue ${queue}.`);
    },
  };
}
