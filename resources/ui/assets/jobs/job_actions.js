// What the buttons of a job do: each calls its route and answers an error
// text or null, so the list can show the outcome where the user is looking.
import { h } from '../dom.js';
import { request } from '../api.js';
import { openDialog } from '../dialog.js';
import { applicationFieldsets, applicationValues } from './launch_form.js';

const attempt = async (call) => {
  try {
    await call();
    return null;
  } catch (error) {
    return error.message;
  }
};

const reconnect = (system, jobId, app, openTab) => request('/reconnect', { method: 'POST', json: {
  system, name: app.name, job_id: jobId, local_port: String(app.local_port), remote_port: String(app.remote_port ?? ''),
  final_cmd: app.final_cmd ?? '', path: app.path ?? '', open_tab: openTab } });

// What a tab opened for an application shows until it leaves for it.
function showInTab(tab, title, text) {
  try {
    tab.document.title = title;
    const line = tab.document.createElement('p');
    line.style.font = '16px system-ui, sans-serif';
    line.textContent = text;
    tab.document.body.replaceChildren(line);
  } catch {
    // The tab has gone, or already shows another page.
  }
}

// Opens the application in a tab of this browser. The tab is opened on the
// click itself (a tab opened after an answer would be a blocked pop-up) and
// says what it waits for, while /reconnect makes sure the tunnel and the
// application are up; it then follows a one-time address of Vantrel's
// (asked for with this tab's token, which a navigation cannot carry),
// which sends it on to the application's address with its password. Where
// the browser refuses the tab, Vantrel opens one itself. Must be called
// from the click handler, before anything is awaited.
export async function openApp(system, jobId, app) {
  const tab = window.open('', '_blank');
  if (tab) {
    tab.opener = null;  // the application's page gets no hold on this one
    showInTab(tab, `Opening ${app.name}…`, `Opening ${app.name} of job ${jobId} on ${system}…`);
  }
  const failure = await attempt(() => reconnect(system, jobId, app, !tab));
  if (!tab || tab.closed) return failure;
  if (failure) {
    showInTab(tab, `${app.name} did not open`, `${app.name} of job ${jobId} did not open: ${failure}`);
    return failure;
  }
  let link;
  try {
    link = (await request('/open-application', { method: 'POST',
      json: { system, job_id: jobId, name: app.name } })).results;
  } catch (error) {
    showInTab(tab, `${app.name} did not open`, `${app.name} of job ${jobId} did not open: ${error.message}`);
    return error.message;
  }
  tab.location.replace(new URL(link, window.location.href).href);
  return null;
}

export const stopPlugin = (system, jobId, plugin) => attempt(() => request(
  `/stop-plugin?${new URLSearchParams({ system, jobId, plugin })}`, { method: 'PUT' }));

// A job on a login node ("Login") opens its terminal on the login host.
export const openTerminal = (system, jobId, job) => attempt(() => request('/launch-terminal', { method: 'POST',
  json: { hpc: system, job_id: jobId, nodes: (job.exec_vnode ?? []).filter((node) => node && node !== 'Login') } }));

export const deleteJob = (system, jobId) => attempt(() => request('/delete-job', { method: 'POST',
  json: { system, jobID: jobId } }));

export const clearMessage = (body) => attempt(() => request('/clear-stderr', { method: 'POST', json: body }));

// Asks which plugin to add to a running job, with its parameters, and
// sends it; the route's refusal (already running, ports held) stays in the
// dialog so the user can pick another. Resolves with the plugin added, or
// null when the user gave up.
export function addPluginDialog({ system, jobId, plugins }) {
  const names = Object.keys(plugins).filter((name) => plugins[name].plugin_type !== 'custom');
  const choice = h('select', { name: 'plugin', 'aria-label': 'Plugin', autofocus: true },
    names.map((name) => h('option', { value: name }, plugins[name].title ?? name)));
  const params = h('div');
  const message = h('p', { class: 'error', role: 'alert' });
  const showParams = () => params.replaceChildren(...applicationFieldsets(plugins[choice.value] ?? {}, {}));
  choice.addEventListener('change', showParams);
  showParams();
  const form = h('form', { class: 'dialog-form', 'aria-label': 'Add a plugin', id: `add-plugin-${jobId}` },
    h('label', { class: 'field' }, h('span', {}, 'Plugin'), choice), params, message);
  return openDialog({
    title: `Add a plugin to job ${jobId}`,
    content: [form],
    buildActions: (close) => {
      const add = h('button', { type: 'submit', form: form.id }, 'Add');
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        add.disabled = true;
        message.textContent = '';
        const plugin = choice.value;
        const refusal = await attempt(() => request('/add-plugin-to-existing-job', { method: 'POST', json: {
          formData: { jobID: jobId, plugin, system, applications: applicationValues(params, plugins[plugin]) } } }));
        add.disabled = false;
        if (refusal) message.textContent = refusal;
        else close(plugin);
      });
      return [h('button', { type: 'button', onclick: () => close(null) }, 'Cancel'), add];
    },
  });
}
