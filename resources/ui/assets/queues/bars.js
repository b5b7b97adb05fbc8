// Turns the ranking's figures into what the table draws: a bar width (a
// share of the widest bar) and the same figure as text, so that a reader
// who cannot see the bar, or a screen reader, gets the number itself.
// No DOM here: the browser tests and node both load it.

const trimmed = (value, digits) => String(Number(value.toFixed(digits)));

const figure = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// Waits are drawn against the longest wait in the answer, so the best
// queue has the shortest bar whatever the unit of the statistics.
export function waitBar(avg, longest) {
  const value = figure(avg);
  if (value === null) return { text: 'no statistics', width: null };
  const width = longest > 0 ? Math.max(2, Math.min(100, (value / longest) * 100)) : 2;
  return { text: `${trimmed(value, 2)} h`, width };
}

// The share is already a percentage of the remaining allocation; a share
// above 100 % (the job would need more than is left) is drawn full.
export function shareBar(cost, subproject) {
  const value = figure(cost);
  if (value === null) return { text: 'not known (no usage report for this account)', width: null };
  const account = subproject ? ` of ${subproject}` : '';
  return { text: `${trimmed(value, 3)} %${account}`, width: Math.max(1, Math.min(100, value)) };
}

// One row per recommendation, best first, with both bars.
export function rankingRows(recommendations) {
  const list = Array.isArray(recommendations) ? recommendations : [];
  const longest = Math.max(0, ...list.map((r) => figure(r?.avg_wait_time) ?? 0));
  return list.map((r, index) => ({
    rank: index + 1,
    system: String(r?.system ?? ''),
    queue: String(r?.queue ?? ''),
    nodeType: String(r?.node_type ?? ''),
    wait: waitBar(r?.avg_wait_time, longest),
    share: shareBar(r?.cost, r?.subproject),
  }));
}

// The filter body from the form's raw values: an empty number field sets
// no condition, and so does "All" or an empty CUDA choice.
export function filterCriteria(values) {
  const number = (text) => {
    const trimmedText = String(text ?? '').trim();
    if (!trimmedText) return null;
    const value = Number(trimmedText);
    return Number.isFinite(value) ? value : NaN;
  };
  const compare = (name) => ({ value: number(values[name]), operator: values[`${name}_op`] || '>=' });
  return {
    cpu: compare('cpu'),
    ram: compare('ram'),
    gpu: compare('gpu'),
    gpu_ram: compare('gpu_ram'),
    arch: { value: values.arch || 'All' },
    cudaVersion: { value: values.cudaVersion || null, operator: values.cudaVersion_op || '>=' },
    systems: { value: values.systems ?? [] },
    accounts: { value: String(values.accounts ?? '').split(',').map((a) => a.trim()).filter(Boolean) },
  };
}

// The first field whose number cannot be sent, with its label's words.
export function criteriaRefusal(criteria) {
  const labels = { cpu: 'Cores', ram: 'Memory per node', gpu: 'GPUs', gpu_ram: 'Memory per GPU' };
  for (const [name, label] of Object.entries(labels)) {
    const { value } = criteria[name];
    if (value !== null && (!Number.isFinite(value) || value < 0)) {
      return { field: name, message: `${label} must be a number of at least 0, or empty for any.` };
    }
  }
  return null;
}
