// The launch values the page refuses before anything is sent: a node count
// that is not a whole number of at least one, and a wall time the
// system's scheduler cannot take (whole hours; half an hour on PBS) or
// that is longer than the chosen queue allows. Pure, so node's test runner
// checks it without a browser.

const HOURS_MESSAGE = {
  PBS: 'Hours must be 0.5 or a whole number of at least 1.',
  other: 'Hours must be a whole number of at least 1.',
};

// Answers null when the values may be sent, else { field, message }.
export function checkLaunchValues({ nodeCount, hours, queue, scheduler }) {
  const count = String(nodeCount ?? '').trim();
  if (!/^\d+$/.test(count) || Number(count) < 1) {
    return { field: 'nodeCount', message: 'Nodes must be a whole number of at least 1.' };
  }
  const text = String(hours ?? '').trim();
  const halfHour = scheduler === 'PBS' && text === '0.5';
  if (!halfHour && (!/^\d+$/.test(text) || Number(text) < 1)) {
    return { field: 'hours', message: HOURS_MESSAGE[scheduler === 'PBS' ? 'PBS' : 'other'] };
  }
  const limit = Number(queue?.max_walltime_minutes);
  if (Number.isFinite(limit) && limit > 0 && Number(text) * 60 > limit) {
    return { field: 'hours', message: `Queue ${queue.name} allows at most ${limit / 60} hours.` };
  }
  return null;
}
