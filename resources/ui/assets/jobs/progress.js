// Where a job's launch stands, as the steps a person follows: queued →
// running → node reachable → app starting → open. Pure, so node's test
// runner checks it without a browser.

export const STEPS = ['Queued', 'Running', 'Node reachable', 'App starting', 'Open'];

const ENDED_STATES = /^(completed?|finished|exit(ed|ing)|cancel+ed|failed|timeout|ended|deleted)/i;

export const hasEnded = (job) => ENDED_STATES.test(job?.state ?? '');

export const isQueued = (job) => /^(queued|pending|held|waiting)/i.test(job?.state ?? '');

export const isRunning = (job) => /^running/i.test(job?.state ?? '');

// Index into STEPS of the step in progress (or reached, for the last one).
export function launchStep(job, status) {
  if (status?.apps_launched === 'success') return 4;
  const apps = (job?.apps ?? []).filter((app) => app && !app.stopped);
  if (apps.some((app) => app.remote_server_running)) return 4;
  if (apps.some((app) => app.tunnel_started || app.local_port)) return 3;
  const appStatus = status?.app_status ?? '';
  if (appStatus.startsWith('Waiting for') && !appStatus.includes('node')) return 3;
  if (isRunning(job)) return appStatus.includes('node') ? 1 : 2;
  return 0;
}

// The local address of an application; "" before its tunnel has a port.
// A path holding a placeholder (the password Vantrel generated, which
// never reaches the browser's copy of the cache) is left off: the Open
// button goes through Vantrel, which fills it in.
export function appUrl(app) {
  if (!app?.local_port) return '';
  const path = String(app.path ?? '').replace(/^\/+/, '');
  return `http://127.0.0.1:${app.local_port}/${path.includes('${') ? '' : path}`;
}

// Hours of a scheduler wall time "HH:MM:SS" (or "D-HH:MM:SS"), as the text
// the launch form takes; "" when it is not one.
export function hoursOfWalltime(text) {
  const match = /^(?:(\d+)-)?(\d+):(\d{2})(?::(\d{2}))?$/.exec(String(text ?? '').trim());
  if (!match) return '';
  const [, days = '0', hours, minutes] = match;
  const total = Number(days) * 24 + Number(hours) + Number(minutes) / 60;
  return total > 0 ? String(Math.round(total * 100) / 100) : '';
}

// The /submit-job body that started a job: the record's own copy when it
// has one, else what its cache record still tells.
export function submissionOf(system, job) {
  if (job?.submission && typeof job.submission === 'object') return { ...job.submission, system };
  const plugin = (job?.plugins ?? [])[0] ?? (job?.apps ?? []).find((app) => app?.app_group)?.app_group ?? '';
  return {
    system, plugin, applications: [], nodeType: job?.node_type || undefined,
    nodeCount: Number(job?.node_count) || 1, queue: job?.queue && job.queue !== 'N/A' ? job.queue : '',
    hours: hoursOfWalltime(job?.walltime) || undefined,
  };
}
