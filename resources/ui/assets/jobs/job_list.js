// Every cached job with its applications, refreshed from /get-cache: where
// its launch stands (as named steps), its time, its applications' local
// addresses, and the actions on it. Errors from the status records show as
// dismissable messages.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { report } from '../banner.js';

const STEPS = ['Queued', 'Running', 'Node reachable', 'Starting', 'Open'];

// Where the launch of a job stands, from its cache record and live status.
export function launchStep(job, status) {
  if (status?.apps_launched === 'success') return 4;
  const apps = job.apps ?? [];
  if (apps.some((app) => app.tunnel_started || app.local_port)) return 3;
  if ((status?.app_status ?? '').startsWith('Waiting for') && !(status.app_status ?? '').includes('node')) return 3;
  if (job.state === 'Running') return (status?.app_status ?? '').includes('node') ? 1 : 2;
  return 0;
}

function steps(job, status) {
  const at = launchStep(job, status);
  const failed = status?.apps_launched === 'failed';
  return h('ol', { class: 'steps', 'aria-label': 'Launch progress' }, STEPS.map((name, i) =>
    h('li', { class: i < at ? 'done' : i === at ? (failed ? 'failed' : 'current') : '',
      'aria-current': i === at ? 'step' : null }, name)));
}

function timeLeft(job) {
  const left = Number(job.minutes_left);
  if (!Number.isFinite(left)) return job.minutes_left || '–';
  const hours = Math.floor(left / 60);
  return hours ? `${hours} h ${Math.round(left % 60)} min` : `${Math.round(left)} min`;
}

function messages(system, jobId, status, refresh) {
  return ['stderr', 'warn_msg'].filter((key) => status?.[key]).map((key) =>
    h('div', { class: `message ${key === 'stderr' ? 'message-error' : 'message-warning'}`, role: 'alert' },
      h('span', {}, status[key]),
      h('button', { type: 'button', class: 'banner-close', 'aria-label': 'Dismiss', onclick: async () => {
        await request('/clear-stderr', { method: 'POST', json: { system, error: key, job_id: jobId } }).catch(report);
        refresh();
      } }, '×')));
}

function appRow(system, jobId, app, refresh) {
  const url = app.local_port ? `http://127.0.0.1:${app.local_port}/` : '';
  const reconnect = async () => {
    try {
      await request('/reconnect', { method: 'POST', json: {
        system, name: app.name, job_id: jobId, local_port: String(app.local_port), remote_port: app.remote_port,
        final_cmd: app.final_cmd, path: app.path ?? '' } });
    } catch (error) { report(error); }
    refresh();
  };
  return h('li', { class: 'app' },
    h('strong', {}, app.name),
    app.stopped ? h('span', { class: 'hint' }, ' stopped') :
      url ? h('span', {}, ' on ', h('code', {}, url)) : h('span', { class: 'hint' }, ' not started yet'),
    app.local_port && !app.stopped ? h('button', { type: 'button', onclick: reconnect,
      title: 'Opens the application; rebuilds its tunnel (and restarts it) when needed' },
    app.remote_server_running ? 'Open' : 'Reconnect') : null);
}

function jobCard(system, jobId, job, status, refresh) {
  const remove = async () => {
    if (!confirm(`Delete job ${jobId} on ${system}? Its applications stop.`)) return;
    try {
      await request('/delete-job', { method: 'POST', json: { system, jobID: jobId } });
    } catch (error) { report(error); }
    refresh();
  };
  return h('article', { class: 'job', 'aria-label': `Job ${jobId} on ${system}`, dataset: { job: jobId } },
    h('header', {},
      h('h3', {}, `${system} · ${jobId}`),
      h('span', { class: `state state-${(job.state || 'unknown').toLowerCase()}` }, job.state || 'unknown'),
      h('button', { type: 'button', class: 'danger', onclick: remove }, 'Delete')),
    steps(job, status),
    h('p', { class: 'facts-line' },
      `Plugins: ${(job.plugins ?? []).join(', ') || '–'} · Nodes: ${(job.exec_vnode ?? []).join(', ') || '–'} · ` +
      `Time left: ${timeLeft(job)}`),
    status?.app_status ? h('p', { class: 'hint' }, status.app_status) : null,
    messages(system, jobId, status, refresh),
    h('ul', { class: 'apps' }, (job.apps ?? []).filter((app) => app && app.name)
      .map((app) => appRow(system, jobId, app, refresh))));
}

export function jobList() {
  const list = h('div', { class: 'jobs', 'aria-live': 'polite' });
  const systemMessages = h('div');
  const section = h('section', { class: 'panel', 'aria-labelledby': 'jobs-title' },
    h('h2', { id: 'jobs-title' }, 'Your jobs'), systemMessages, list);
  let timer = null;

  const refresh = async () => {
    clearTimeout(timer);
    try {
      const { results } = await getJSON('/get-cache');
      const cards = [];
      const notes = [];
      for (const [system, jobs] of Object.entries(results.cache)) {
        const status = results.status[system] ?? {};
        for (const key of ['qsub_stderr', 'stderr']) {
          if (status.system?.[key]) notes.push(h('div', { class: 'message message-error', role: 'alert' },
            h('span', {}, `${system}: ${status.system[key]}`),
            h('button', { type: 'button', class: 'banner-close', 'aria-label': 'Dismiss', onclick: async () => {
              await request('/clear-stderr', { method: 'POST', json: { system, error: key } }).catch(report);
              refresh();
            } }, '×')));
        }
        for (const [jobId, job] of Object.entries(jobs)) cards.push(jobCard(system, jobId, job, status[jobId], refresh));
      }
      systemMessages.replaceChildren(...notes);
      list.replaceChildren(...(cards.length ? cards : [h('p', { class: 'hint' }, 'No jobs yet.')]));
    } catch (error) {
      report(error);
    }
    timer = setTimeout(refresh, 3000);
  };
  refresh();
  return { element: section, refresh, stop: () => clearTimeout(timer) };
}
