// The cards of the jobs list: a cached job with its launch steps, wall
// time, applications, messages and actions; a job that ended; a job just
// submitted that the cache does not list yet. Each card is built whole
// from one reading; `ctx` carries what the list shares with its cards:
//   catalogue()            the installed plugins
//   clock                  the WallClock of the countdowns
//   ended                  the jobs that ended (ended_jobs.js)
//   submitted              the jobs just submitted (submitted.js)
//   act(work, doneText)    runs an action, shows its failure, refreshes
//   announce(text)         says something to screen readers
//   refresh(), render()    a new reading / the list drawn again
//   onLaunchAgain(submission)
import { h } from '../dom.js';
import { confirmDialog } from '../dialog.js';
import { clockText, instantOf, minutesOf, spanText } from './clock.js';
import { STEPS, appUrl, hasEnded, isQueued, launchStep, submissionOf } from './progress.js';
import { addPluginDialog, clearMessage, deleteJob, openApp, openTerminal, stopPlugin } from './job_actions.js';

const usedText = (value) => {
  const minutes = minutesOf(value);
  if (minutes === null) return value || '–';
  return minutes < 1 ? '0 min' : spanText(minutes * 60_000);
};

const button = (label, onclick, attrs = {}) => h('button', { type: 'button', onclick, ...attrs }, label);

function steps(job, status) {
  const at = launchStep(job, status);
  const failed = status?.apps_launched === 'failed';
  return h('ol', { class: 'steps', 'aria-label': 'Launch progress' }, STEPS.map((name, i) =>
    h('li', { class: i < at ? 'done' : i === at ? (failed ? 'failed' : 'current') : '',
      'aria-current': i === at ? 'step' : null }, name)));
}

function dismissable(text, kind, onDismiss, key) {
  return h('div', { class: `message message-${kind}`, role: 'alert' }, h('span', {}, text),
    button('×', onDismiss, { class: 'banner-close', 'aria-label': 'Dismiss', dataset: { focusKey: key } }));
}

// Time left of a running job, counted down every second between readings.
function timeCell(ctx, key, job) {
  if (isQueued(job)) {
    const start = instantOf(job.estimated_start);
    return h('span', { class: 'time' }, start
      ? `Estimated start ${clockText(start)} (in ${spanText(start - Date.now())})`
      : 'Estimated start: none from the scheduler yet');
  }
  const end = ctx.clock.endOf(key, job.minutes_left, Date.now());
  if (end === null) return h('span', { class: 'time' }, `Time left: ${job.minutes_left || '–'}`);
  return h('span', { class: 'time countdown', dataset: { end: String(end) } });
}

function appRow(ctx, system, jobId, app) {
  const url = appUrl(app);
  const key = `${system}/${jobId}/${app.name}`;
  const row = h('li', { class: 'app' }, h('strong', {}, app.name));
  if (app.stopped) return row.append(h('span', { class: 'hint' }, ' stopped')), row;
  if (!url) return row.append(h('span', { class: 'hint' }, ' not started yet')), row;
  const reconnectedAt = instantOf(app.reconnected_at);
  row.append(' ', h('a', { href: url, target: '_blank', rel: 'noopener', class: 'app-url' }, url),
    ...(reconnectedAt ? [h('span', { class: 'hint' }, ` reconnected at ${clockText(reconnectedAt)}`)] : []),
    button(app.remote_server_running ? 'Open' : 'Reconnect',
      // openApp opens its tab before anything is awaited: still the click.
      () => ctx.act(() => openApp(system, jobId, app), `${app.name} opened in a new tab.`),
      { 'aria-label': `${app.remote_server_running ? 'Open' : 'Reconnect'} ${app.name} of job ${jobId}`,
        title: 'Opens the application through Vantrel; rebuilds its tunnel (and restarts it) when needed',
        dataset: { focusKey: `${key}/open` } }));
  return row;
}

function messages(ctx, system, jobId, job, status) {
  const out = ['stderr', 'warn_msg'].filter((k) => status?.[k]).map((k) => dismissable(status[k],
    k === 'stderr' ? 'error' : 'warning',
    () => ctx.act(() => clearMessage({ system, error: k, job_id: jobId })), `${system}/${jobId}/${k}`));
  (job.remote_env?.warnings ?? []).forEach((warning, index) => {
    if (!warning || warning.acknowledge) return;
    out.push(dismissable(`Environment: ${warning.category ? `${warning.category}: ` : ''}${warning.description ?? ''}`,
      'warning', () => ctx.act(() => clearMessage({ system, error: 'remote_env', job_id: jobId,
        alert_index: index })), `${system}/${jobId}/env${index}`));
  });
  return out;
}

function stopButtons(ctx, system, jobId, job) {
  const plugins = ctx.catalogue();
  return (job.plugins ?? []).map((plugin) => button(`Stop ${plugins[plugin]?.title ?? plugin}`, async () => {
    if (!await confirmDialog({ title: 'Stop plugin', confirmLabel: 'Stop',
      text: `Stop ${plugins[plugin]?.title ?? plugin} in job ${jobId} on ${system}? Its applications end; the job keeps running.` })) return;
    ctx.act(() => stopPlugin(system, jobId, plugin), `${plugin} stopped in job ${jobId}.`);
  }, { dataset: { focusKey: `${system}/${jobId}/stop/${plugin}` } }));
}

function deleteButton(ctx, system, jobId) {
  const key = `${system}/${jobId}`;
  return button('Delete', async () => {
    if (!await confirmDialog({ title: 'Delete job', confirmLabel: 'Delete job',
      text: `Delete job ${jobId} on ${system}? Its applications stop and the scheduler ends the job.` })) return;
    ctx.ended.forget(key);
    ctx.ended.deleting(key);
    ctx.submitted.forget(key);
    ctx.act(() => deleteJob(system, jobId), `Job ${jobId} deleted.`);
  }, { class: 'danger', dataset: { focusKey: `${key}/delete` } });
}

function jobActions(ctx, system, jobId, job) {
  const key = `${system}/${jobId}`;
  const running = !hasEnded(job) && !isQueued(job);
  return h('div', { class: 'button-row job-actions' },
    running ? stopButtons(ctx, system, jobId, job) : null,
    running ? button('Add plugin', async () => {
      const added = await addPluginDialog({ system, jobId, plugins: ctx.catalogue() });
      if (added) { ctx.announce(`${added} is starting in job ${jobId}.`); ctx.refresh(); }
    }, { dataset: { focusKey: `${key}/add` } }) : null,
    running ? button('Terminal', () => ctx.act(() => openTerminal(system, jobId, job),
      `A terminal for job ${jobId} is opening.`), { dataset: { focusKey: `${key}/terminal` } }) : null,
    deleteButton(ctx, system, jobId));
}

const launchAgain = (ctx, key, submission) => button('Launch again with the same settings',
  () => ctx.onLaunchAgain(submission), { dataset: { focusKey: `${key}/again` } });

export function jobCard(ctx, system, jobId, job, status) {
  const key = `${system}/${jobId}`;
  const state = job.state || 'unknown';
  const done = hasEnded(job);
  return h('article', { class: 'job', 'aria-label': `Job ${jobId} on ${system}`,
    dataset: { job: jobId, system, key } },
  h('header', {},
    h('h3', {}, `${system} · ${jobId}`),
    h('span', { class: `state state-${state.toLowerCase().replace(/\W+/g, '-')}` }, state),
    done ? null : timeCell(ctx, key, job)),
  done ? null : steps(job, status),
  h('p', { class: 'facts-line' },
    `Plugins: ${(job.plugins ?? []).join(', ') || '–'} · Nodes: ${(job.exec_vnode ?? []).join(', ') || '–'} · ` +
    `Queue: ${job.queue || '–'} · Time used: ${usedText(job.minutes_running)}`),
  status?.app_status && !done ? h('p', { class: 'hint' }, status.app_status) : null,
  messages(ctx, system, jobId, job, status),
  h('ul', { class: 'apps' }, (job.apps ?? []).filter((app) => app && app.name)
    .map((app) => appRow(ctx, system, jobId, app))),
  done ? launchAgain(ctx, key, submissionOf(system, job)) : null,
  jobActions(ctx, system, jobId, job));
}

export const endedCard = (ctx, entry) => h('article', { class: 'job job-ended',
  'aria-label': `Ended job ${entry.jobId} on ${entry.system}`, dataset: { job: entry.jobId, system: entry.system } },
h('header', {}, h('h3', {}, `${entry.system} · ${entry.jobId}`), h('span', { class: 'state state-ended' }, 'Ended')),
h('p', { class: 'facts-line' }, `Plugins: ${entry.plugins.join(', ') || '–'} · left the scheduler at ${clockText(entry.endedAt)}`),
h('div', { class: 'button-row job-actions' }, launchAgain(ctx, entry.key, entry.submission),
  button('Forget', () => { ctx.ended.forget(entry.key); ctx.render(); },
    { dataset: { focusKey: `${entry.key}/forget` } })));

// A job the scheduler accepted a moment ago: its row until the jobs cache
// lists it. Deleting it already works: the route needs only its id.
export const submittedCard = (ctx, entry) => h('article', { class: 'job job-submitted',
  'aria-label': `Job ${entry.jobId} on ${entry.system}`,
  dataset: { job: entry.jobId, system: entry.system, key: entry.key, submitted: 'true' } },
h('header', {}, h('h3', {}, `${entry.system} · ${entry.jobId}`),
  h('span', { class: 'state state-submitted' }, 'Submitted')),
steps({ state: 'Queued' }, {}),
h('p', { class: 'facts-line' }, `Plugins: ${entry.plugin || '–'} · submitted at ${clockText(entry.at)}`),
h('p', { class: 'hint' }, 'Waiting for the scheduler\u2019s first report…'),
h('div', { class: 'button-row job-actions' }, deleteButton(ctx, entry.system, entry.jobId)));

// Submission errors and other messages of a whole system.
export const systemNotes = (ctx, statusBySystem) => Object.entries(statusBySystem).flatMap(([system, status]) =>
  ['qsub_stderr', 'stderr'].filter((k) => status.system?.[k]).map((k) => dismissable(`${system}: ${status.system[k]}`,
    'error', () => ctx.act(() => clearMessage({ system, error: k })), `${system}/system/${k}`)));
