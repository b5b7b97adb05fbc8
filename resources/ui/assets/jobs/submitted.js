// Jobs this page has just submitted, shown at once from /submit-job's
// answer, before the jobs cache lists them. The first reading of the
// cache that holds a job takes over its row. Pure, so node's test runner
// checks it without a browser.

// How long a submitted job waits for the cache before its row goes: a job
// the cache never shows (the scheduler dropped it at once) leaves no row
// behind.
export const SUBMITTED_KEEP_MS = 120_000;

// The job id of a /submit-job answer; null when the answer carries none.
export function submittedJobId(answer) {
  const id = answer?.job_id;
  if (typeof id === 'number' && Number.isFinite(id)) return String(id);
  return typeof id === 'string' && id.trim() ? id.trim() : null;
}

export function submittedJobs() {
  let entries = [];
  const inCache = (cache, entry) => Boolean(cache?.[entry.system]?.[entry.jobId]);
  return {
    // `plugin` names what was launched; `at` is when (ms).
    add({ system, jobId, plugin, at }) {
      const key = `${system}/${jobId}`;
      entries = [...entries.filter((e) => e.key !== key), { key, system, jobId, plugin, at }];
    },
    // A job deleted from its row before the cache listed it.
    forget(key) {
      entries = entries.filter((e) => e.key !== key);
    },
    // The jobs still to show beside this reading of the cache.
    pending(cache, now) {
      entries = entries.filter((e) => !inCache(cache, e) && now - e.at < SUBMITTED_KEEP_MS);
      return entries;
    },
  };
}
