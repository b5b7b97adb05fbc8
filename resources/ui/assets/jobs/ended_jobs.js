// Jobs that left the jobs cache without being deleted from this page: the
// scheduler ended them (wall time, a crash). They are kept in this
// browser, so "launch again with the same settings" is there after the
// job itself is gone.
import { submissionOf } from './progress.js';

const STORE = 'vantrel.ended-jobs';
const KEEP = 10;

function load() {
  try {
    const list = JSON.parse(localStorage.getItem(STORE) ?? '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export function endedJobs() {
  let entries = load();
  let seen = new Map();
  const deleted = new Set();
  const save = () => localStorage.setItem(STORE, JSON.stringify(entries));

  return {
    list: () => entries,
    // Called with each reading of the cache: a job seen before and missing
    // now has ended, unless the user deleted it.
    track(cache, now) {
      const current = new Map();
      for (const [system, jobs] of Object.entries(cache ?? {})) {
        for (const [jobId, job] of Object.entries(jobs ?? {})) current.set(`${system}/${jobId}`, { system, jobId, job });
      }
      for (const [key, { system, jobId, job }] of seen) {
        if (current.has(key) || deleted.has(key)) continue;
        entries = [{ key, system, jobId, endedAt: now, plugins: job.plugins ?? [],
          submission: submissionOf(system, job) }, ...entries.filter((e) => e.key !== key)].slice(0, KEEP);
        save();
      }
      seen = current;
    },
    deleting: (key) => deleted.add(key),
    forget(key) {
      entries = entries.filter((e) => e.key !== key);
      save();
    },
  };
}
