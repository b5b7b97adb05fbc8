// Every cached job with its applications, live from /get-cache: where its
// launch stands (as named steps), its wall time counting down, its
// applications' local addresses, and the actions on it. Errors and
// environment warnings from the status records show as dismissable
// messages; a job that ended offers to launch again with its settings.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { report, showError } from '../banner.js';
import { confirmDialog } from '../dialog.js';
import { clockText, instantOf, minutesOf, spanText, urgencyOf, WallClock } from './clock.js';
import { STEPS, appUrl, hasEnded, isQueued, launchStep, submissionOf } from './progress.js';
import { addPluginDialog, clearMessage, deleteJob, openApp, openTerminal, stopPlugin } from './job_actions.js';
import { endedJobs } from './ended_jobs.js';

const POLL_MS = 3000;
const SCHEDULER_REFRESH_MS = 60_000;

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

export function jobList({ catalogue, onLaunchAgain }) {
  const list = h('div', { class: 'jobs' });
  const systemMessages = h('div');
  const announcer = h('p', { class: 'visually-hidden', role: 'status', 'aria-live': 'polite' });
  const section = h('section', { class: 'panel', 'aria-labelledby': 'jobs-title' },
    h('h2', { id: 'jobs-title' }, 'Your jobs'), announcer, systemMessages, list);
  const clock = new WallClock();
  const ended = endedJobs();
  const warned = new Set();
  const lastStep = new Map();
  let latest = { cache: {}, status: {} };
  let timer = null;
  let ticker = null;
  let lastSchedulerRefresh = Date.now();
  let stopped = false;
  let lastReading = '';
  let lastEndedCount = 0;

  const announce = (text) => { announcer.textContent = text; };
  const act = async (work, doneText) => {
    const failure = await work();
    if (failure) showError(failure);
    else if (doneText) announce(doneText);
    refresh();
    return !failure;
  };

  // Time left of a running job, counted down every second between readings.
  const timeCell = (key, job) => {
    if (isQueued(job)) {
      const start = instantOf(job.estimated_start);
      return h('span', { class: 'time' }, start
        ? `Estimated start ${clockText(start)} (in ${spanText(start - Date.now())})`
        : 'Estimated start: none from the scheduler yet');
    }
    const end = clock.endOf(key, job.minutes_left, Date.now());
    if (end === null) return h('span', { class: 'time' }, `Time left: ${job.minutes_left || '–'}`);
    return h('span', { class: 'time countdown', dataset: { end: String(end) } });
  };

  const warnAboutEnd = (key, system, jobId, leftMs) => {
    for (const minutes of [15, 5]) {
      const mark = `${key}@${minutes}`;
      if (leftMs > minutes * 60_000 || leftMs <= 0 || warned.has(mark)) continue;
      warned.add(mark);
      showError(`Job ${jobId} on ${system} reaches its wall time in ${minutes} minutes or less: save your work.`);
    }
  };

  const tick = () => {
    for (const el of list.querySelectorAll('.countdown')) {
      const left = Number(el.dataset.end) - Date.now();
      el.textContent = left > 0 ? `Time left: ${spanText(left)} (ends ${clockText(Number(el.dataset.end))})`
        : 'Wall time reached';
      el.dataset.urgency = urgencyOf(left);
      const card = el.closest('article');
      if (card) warnAboutEnd(card.dataset.key, card.dataset.system, card.dataset.job, left);
    }
  };

  const appRow = (system, jobId, app) => {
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
        () => act(() => openApp(system, jobId, app), `${app.name} opened in a new tab.`),
        { 'aria-label': `${app.remote_server_running ? 'Open' : 'Reconnect'} ${app.name} of job ${jobId}`,
          title: 'Opens the application through Vantrel; rebuilds its tunnel (and restarts it) when needed',
          dataset: { focusKey: `${key}/open` } }));
    return row;
  };

  const messages = (system, jobId, job, status) => {
    const out = ['stderr', 'warn_msg'].filter((k) => status?.[k]).map((k) => dismissable(status[k],
      k === 'stderr' ? 'error' : 'warning',
      () => act(() => clearMessage({ system, error: k, job_id: jobId })), `${system}/${jobId}/${k}`));
    (job.remote_env?.warnings ?? []).forEach((warning, index) => {
      if (!warning || warning.acknowledge) return;
      out.push(dismissable(`Environment: ${warning.category ? `${warning.category}: ` : ''}${warning.description ?? ''}`,
        'warning', () => act(() => clearMessage({ system, error: 'remote_env', job_id: jobId,
          alert_index: index })), `${system}/${jobId}/env${index}`));
    });
    return out;
  };

  const jobActions = (system, jobId, job) => {
    const plugins = catalogue();
    const key = `${system}/${jobId}`;
    const running = !hasEnded(job) && !isQueued(job);
    const stops = (job.plugins ?? []).map((plugin) => button(`Stop ${plugins[plugin]?.title ?? plugin}`, async () => {
      if (!await confirmDialog({ title: 'Stop plugin', confirmLabel: 'Stop',
        text: `Stop ${plugins[plugin]?.title ?? plugin} in job ${jobId} on ${system}? Its applications end; the job keeps running.` })) return;
      act(() => stopPlugin(system, jobId, plugin), `${plugin} stopped in job ${jobId}.`);
    }, { dataset: { focusKey: `${key}/stop/${plugin}` } }));
    return h('div', { class: 'button-row job-actions' },
      running ? stops : null,
      running ? button('Add plugin', async () => {
        const added = await addPluginDialog({ system, jobId, plugins });
        if (added) { announce(`${added} is starting in job ${jobId}.`); refresh(); }
      }, { dataset: { focusKey: `${key}/add` } }) : null,
      running ? button('Terminal', () => act(() => openTerminal(system, jobId, job),
        `A terminal for job ${jobId} is opening.`), { dataset: { focusKey: `${key}/terminal` } }) : null,
      button('Delete', async () => {
        if (!await confirmDialog({ title: 'Delete job', confirmLabel: 'Delete job',
          text: `Delete job ${jobId} on ${system}? Its applications stop and the scheduler ends the job.` })) return;
        ended.forget(key);
        ended.deleting(key);
        act(() => deleteJob(system, jobId), `Job ${jobId} deleted.`);
      }, { class: 'danger', dataset: { focusKey: `${key}/delete` } }));
  };

  const jobCard = (system, jobId, job, status) => {
    const key = `${system}/${jobId}`;
    const state = job.state || 'unknown';
    const done = hasEnded(job);
    return h('article', { class: 'job', 'aria-label': `Job ${jobId} on ${system}`,
      dataset: { job: jobId, system, key } },
    h('header', {},
      h('h3', {}, `${system} · ${jobId}`),
      h('span', { class: `state state-${state.toLowerCase().replace(/\W+/g, '-')}` }, state),
      done ? null : timeCell(key, job)),
    done ? null : steps(job, status),
    h('p', { class: 'facts-line' },
      `Plugins: ${(job.plugins ?? []).join(', ') || '–'} · Nodes: ${(job.exec_vnode ?? []).join(', ') || '–'} · ` +
      `Queue: ${job.queue || '–'} · Time used: ${usedText(job.minutes_running)}`),
    status?.app_status && !done ? h('p', { class: 'hint' }, status.app_status) : null,
    messages(system, jobId, job, status),
    h('ul', { class: 'apps' }, (job.apps ?? []).filter((app) => app && app.name)
      .map((app) => appRow(system, jobId, app))),
    done ? launchAgain(key, submissionOf(system, job)) : null,
    jobActions(system, jobId, job));
  };

  const launchAgain = (key, submission) => button('Launch again with the same settings',
    () => onLaunchAgain(submission), { dataset: { focusKey: `${key}/again` } });

  const endedCard = (entry) => h('article', { class: 'job job-ended', 'aria-label': `Ended job ${entry.jobId} on ${entry.system}`,
    dataset: { job: entry.jobId, system: entry.system } },
  h('header', {}, h('h3', {}, `${entry.system} · ${entry.jobId}`), h('span', { class: 'state state-ended' }, 'Ended')),
  h('p', { class: 'facts-line' }, `Plugins: ${entry.plugins.join(', ') || '–'} · left the scheduler at ${clockText(entry.endedAt)}`),
  h('div', { class: 'button-row job-actions' }, launchAgain(entry.key, entry.submission),
    button('Forget', () => { ended.forget(entry.key); render(); }, { dataset: { focusKey: `${entry.key}/forget` } })));

  const systemNotes = () => Object.entries(latest.status).flatMap(([system, status]) =>
    ['qsub_stderr', 'stderr'].filter((k) => status.system?.[k]).map((k) => dismissable(`${system}: ${status.system[k]}`,
      'error', () => act(() => clearMessage({ system, error: k })), `${system}/system/${k}`)));

  const announceSteps = (system, jobId, job, status) => {
    const key = `${system}/${jobId}`;
    const step = hasEnded(job) ? 'ended' : STEPS[launchStep(job, status)];
    if (lastStep.has(key) && lastStep.get(key) !== step) announce(`Job ${jobId} on ${system}: ${step}.`);
    lastStep.set(key, step);
  };

  // Rebuilt whole on each reading; focus is put back on the same control.
  const render = () => {
    const focusKey = document.activeElement?.dataset?.focusKey;
    const cards = [];
    for (const [system, jobs] of Object.entries(latest.cache)) {
      const status = latest.status[system] ?? {};
      for (const [jobId, job] of Object.entries(jobs)) {
        announceSteps(system, jobId, job, status[jobId]);
        cards.push(jobCard(system, jobId, job, status[jobId]));
      }
    }
    cards.push(...ended.list().map(endedCard));
    systemMessages.replaceChildren(...systemNotes());
    list.replaceChildren(...(cards.length ? cards : [h('p', { class: 'hint' }, 'No jobs yet.')]));
    tick();
    if (focusKey) section.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`)?.focus();
  };

  const refresh = async () => {
    clearTimeout(timer);
    if (stopped) return;
    try {
      if (Date.now() - lastSchedulerRefresh > SCHEDULER_REFRESH_MS) {
        lastSchedulerRefresh = Date.now();
        request('/update-cache', { method: 'POST', json: {} }).catch(() => {});
      }
      const answer = (await getJSON('/get-cache')).results;
      ended.track(answer.cache, Date.now());
      // Only "last_poll" moves between most readings: leave the page alone
      // then, so nothing under the reader's cursor or focus is rebuilt.
      const reading = JSON.stringify(answer, (key, value) => (key === 'last_poll' ? undefined : value));
      latest = answer;
      if (reading !== lastReading || ended.list().length !== lastEndedCount) render();
      lastReading = reading;
      lastEndedCount = ended.list().length;
    } catch (error) {
      report(error);
    }
    if (!stopped) timer = setTimeout(refresh, POLL_MS);
  };
  refresh();
  ticker = setInterval(tick, 1000);
  return { element: section, refresh, stop: () => {
    stopped = true;
    clearTimeout(timer);
    clearInterval(ticker);
  } };
}
