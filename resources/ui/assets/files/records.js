// What this browser knows of each transfer beyond its stream file (which
// holds only the copy's output): where from and where to, and the refusal
// of a transfer that never started. Kept in local storage so that a reload
// can still say what a transfer is; names Vantrel no longer lists (when it
// starts it removes the stream files of finished copies) are dropped.
const KEY = 'vantrel.transfers';

function readAll() {
  try {
    const all = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return all && typeof all === 'object' ? all : {};
  } catch {
    return {};
  }
}

const writeAll = (all) => localStorage.setItem(KEY, JSON.stringify(all));

export const transferRecord = (name) => readAll()[name] ?? null;

export function keepTransferRecord(name, record) {
  writeAll({ ...readAll(), [name]: record });
}

export function forgetTransferRecord(name) {
  const all = readAll();
  delete all[name];
  writeAll(all);
}

export function keepOnlyTransferRecords(names) {
  const listed = new Set(names);
  writeAll(Object.fromEntries(Object.entries(readAll()).filter(([name]) => listed.has(name))));
}

// "SandSlurm:~/data" or "workstation:/tmp/x".
export const placeText = ({ system, path }) => `${system === 'local' ? 'workstation' : system}:${path}`;
