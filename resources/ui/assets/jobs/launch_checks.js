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

// The programs an application needs that the system lacks, as the probe of
// a system the user added found them: a sentence naming them, or null. A
// plugin's application needs them when its command runs the launch script
// they belong to.
export function missingProgramsText(record, definition, systemName) {
  const missing = record?.added?.missing_programs ?? {};
  const lacking = new Set();
  for (const app of Object.values(definition?.applications ?? {})) {
    for (const [script, programs] of Object.entries(missing)) {
      if (String(app?.command ?? '').includes(script)) for (const p of programs ?? []) lacking.add(p);
    }
  }
  if (!lacking.size) return null;
  const names = [...lacking];
  const list = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
  return `${definition.title ?? 'This application'} cannot start on ${systemName}: ${list} ` +
    `${names.length === 1 ? 'is' : 'are'} not installed there. Ask the cluster's administrators, or install ` +
    `${names.length === 1 ? 'it' : 'them'} in your account, then probe ${systemName} again in Settings.`;
}
