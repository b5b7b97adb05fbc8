// The launch values the page refuses before anything is sent: a node count
// that is not a whole number of at least one, and a wall time that is not
// a positive number of hours or is longer than the chosen queue allows.
// Pure, so node's test runner checks it without a browser.

// Answers null when the values may be sent, else { field, message }.
export function checkLaunchValues({ nodeCount, hours, queue }) {
  const count = String(nodeCount ?? '').trim();
  if (!/^\d+$/.test(count) || Number(count) < 1) {
    return { field: 'nodeCount', message: 'Nodes must be a whole number of at least 1.' };
  }
  const text = String(hours ?? '').trim();
  const value = Number(text);
  if (!text || !/^\d*\.?\d+$/.test(text) || !(value > 0)) {
    return { field: 'hours', message: 'Hours must be a number greater than 0, such as 1 or 0.5.' };
  }
  const limit = Number(queue?.max_walltime_minutes);
  if (Number.isFinite(limit) && limit > 0 && value * 60 > limit) {
    return { field: 'hours', message: `Queue ${queue.name} allows at most ${limit / 60} hours.` };
  }
  return null;
}
