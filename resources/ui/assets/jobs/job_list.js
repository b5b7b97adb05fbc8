// Every cached job with its applications, live from /get-cache: where its
// launch stands (as named steps), its wall time counting down, its
// applications' local addresses, and the actions on it. Errors and
// environment warnings from the status records show as dismissable
// messages; a job that ended offers to launch again with its settings; a
// job just submitted shows at once, before the cache lists it.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { report, showError } from '../banner.js';
import { WallClock, clockText, spanText, urgencyOf } from './clock.js';
import { STEPS, hasEnded, launchStep } from './progress.js';
import { endedJobs } from './ended_jobs.js';
import { submittedJobs } from './submitted.js';
import { endedCard, jobCard, submittedCard, systemNotes } from './job_cards.js';

const POLL_MS = 3000;
const SCHEDULER_REFRESH_MS = 60_000;

// Warnings, once each, as a running job nears its wall time.
function endWarnings() {
  const warned = new Set();
  return (key, system, jobId, leftMs) => {
    for (const minutes of [15, 5]) {
      const mark = `${key}@${minutes}`;
      if (leftMs > minutes * 60_000 || leftMs <= 0 || warned.has(mark)) continue;
      warned.add(mark);
      showError(`Job ${jobId} on ${system} reaches its wall time in ${minutes} minutes or less: save your work.`);
    }
  };
}

// The countdowns of `list`, moved on by one second.
function ticker(list, warnAboutEnd) {
  return () => {
    for (const el of list.querySelectorAll('.countdown')) {
      const left = Number(el.dataset.end) - Date.now();
      el.textContent = left > 0 ? `Time left: ${spanText(left)} (ends ${clockText(Number(el.dataset.end))})`
        : 'Wall time reached';
      el.dataset.urgency = urgencyOf(left);
      const card = el.closest('article');
      if (card) warnAboutEnd(card.dataset.key, card.dataset.system, card.dataset.job, left);
    }
  };
}

// Says each new step of a job, not the first one seen.
function stepAnnouncer(announce) {
  const lastStep = new Map();
  return (system, jobId, job, status) => {
    const key = `${system}/${jobId}`;
    const step = hasEnded(job) ? 'ended' : STEPS[launchStep(job, status)];
    if (lastStep.has(key) && lastStep.get(key) !== step) announce(`Job ${jobId} on ${system}: ${step}.`);
    lastStep.set(key, step);
  };
}

// Reads /get-cache every few seconds (and asks the schedulers now and
// then); `show(answer)` gets each reading. Answers { refresh, stop }.
function poller(show) {
  let timer = null;
  let stopped = false;
  let lastSchedulerRefresh = Date.now();
  const refresh = async () => {
    clearTimeout(timer);
    if (stopped) return;
    try {
      if (Date.now() - lastSchedulerRefresh > SCHEDULER_REFRESH_MS) {
        lastSchedulerRefresh = Date.now();
        request('/update-cache', { method: 'POST', json: {} }).catch(() => {});
      }
      show((await getJSON('/get-cache')).results);
    } catch (error) {
      report(error);
    }
    if (!stopped) timer = setTimeout(refresh, POLL_MS);
  };
  return { refresh, stop: () => { stopped = true; clearTimeout(timer); } };
}

export function jobList({ catalogue, onLaunchAgain }) {
  const list = h('div', { class: 'jobs' });
  const systemMessages = h('div');
  const announcer = h('p', { class: 'visually-hidden', role: 'status', 'aria-live': 'polite' });
  const section = h('section', { class: 'panel', 'aria-labelledby': 'jobs-title' },
    h('h2', { id: 'jobs-title' }, 'Your jobs'), announcer, systemMessages, list);
  const ended = endedJobs();
  const submitted = submittedJobs();
  const tick = ticker(list, endWarnings());
  const announce = (text) => { announcer.textContent = text; };
  const announceSteps = stepAnnouncer(announce);
  let latest = { cache: {}, status: {} };
  let lastReading = '';
  let lastShown = '';

  const ctx = { catalogue, clock: new WallClock(), ended, submitted, announce, onLaunchAgain };

  // Rebuilt whole on each reading; focus is put back on the same control.
  const render = () => {
    const focusKey = document.activeElement?.dataset?.focusKey;
    const cards = [];
    for (const [system, jobs] of Object.entries(latest.cache)) {
      const status = latest.status[system] ?? {};
      for (const [jobId, job] of Object.entries(jobs)) {
        announceSteps(system, jobId, job, status[jobId]);
        cards.push(jobCard(ctx, system, jobId, job, status[jobId]));
      }
    }
    cards.push(...submitted.pending(latest.cache, Date.now()).map((entry) => submittedCard(ctx, entry)));
    cards.push(...ended.list().map((entry) => endedCard(ctx, entry)));
    systemMessages.replaceChildren(...systemNotes(ctx, latest.status));
    list.replaceChildren(...(cards.length ? cards : [h('p', { class: 'hint' }, 'No jobs yet.')]));
    tick();
    if (focusKey) section.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`)?.focus();
  };

  // Only "last_poll" moves between most readings: the page is left alone
  // then, so nothing under the reader's cursor or focus is rebuilt.
  const show = (answer) => {
    ended.track(answer.cache, Date.now());
    const reading = JSON.stringify(answer, (key, value) => (key === 'last_poll' ? undefined : value));
    const shown = `${ended.list().length}/${submitted.pending(answer.cache, Date.now()).length}`;
    latest = answer;
    if (reading !== lastReading || shown !== lastShown) render();
    lastReading = reading;
    lastShown = shown;
  };

  const polling = poller(show);
  ctx.refresh = polling.refresh;
  ctx.render = render;
  ctx.act = async (work, doneText) => {
    const failure = await work();
    if (failure) showError(failure);
    else if (doneText) announce(doneText);
    polling.refresh();
    return !failure;
  };
  polling.refresh();
  const ticking = setInterval(tick, 1000);
  return {
    element: section,
    refresh: polling.refresh,
    // A job /submit-job just accepted: shown now, then read from the cache.
    showSubmitted({ system, jobId, plugin }) {
      submitted.add({ system, jobId, plugin, at: Date.now() });
      render();
      announce(`Job ${jobId} submitted to ${system}.`);
      polling.refresh();
    },
    stop: () => {
      polling.stop();
      clearInterval(ticking);
    },
  };
}
