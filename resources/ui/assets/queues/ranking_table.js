// The recommendations as a table, best first: the wait and the share of
// the allocation a day's job would use are bars with their figures as
// text beside them, and each row offers to launch there.
import { h } from '../dom.js';
import { rankingRows } from './bars.js';
import { fileStateBadge } from './input_files.js';
import { rememberLaunchPlace } from './launch_here.js';

function bar(kind, { text, width }) {
  if (width === null) return h('span', { class: 'hint' }, text);
  return h('span', { class: `bar-cell bar-${kind}` },
    h('span', { class: 'bar', 'aria-hidden': 'true' }, h('span', { class: 'bar-fill', style: `width: ${width}%` })),
    h('span', { class: 'bar-text' }, text));
}

const cell = (label, ...content) => h('td', { dataset: { label } }, content);

function launchLink(row) {
  return h('a', {
    class: 'button-link', href: '/ui/jobs', 'data-route': true,
    'aria-label': `Launch on ${row.system}, ${row.nodeType} nodes, queue ${row.queue}`,
    onclick: () => rememberLaunchPlace({ system: row.system, nodeType: row.nodeType, queue: row.queue }),
  }, 'Launch here');
}

// `fileStates` maps a system to its input-file answer, or is null when no
// input files were asked about.
export function rankingTable(recommendations, fileStates) {
  const rows = rankingRows(recommendations);
  if (!rows.length) {
    return h('p', { class: 'hint', role: 'status' },
      'No system offers these nodes with queue statistics right now. Ask for less, or for other systems.');
  }
  const head = ['Rank', 'System', 'Queue', 'Node type', 'Average wait', 'Allocation share (24 h job)',
    fileStates ? 'Input files' : null, 'Launch'].filter(Boolean);
  return h('table', { class: 'ranking', 'aria-label': 'Recommended queues, best first' },
    h('thead', {}, h('tr', {}, head.map((title) => h('th', { scope: 'col' }, title)))),
    h('tbody', {}, rows.map((row) => h('tr', { dataset: { system: row.system } },
      cell('Rank', String(row.rank)),
      h('th', { scope: 'row', dataset: { label: 'System' } }, row.system),
      cell('Queue', row.queue),
      cell('Node type', row.nodeType),
      cell('Average wait', bar('wait', row.wait)),
      cell('Allocation share', bar('share', row.share)),
      fileStates ? cell('Input files', fileStates[row.system] ? fileStateBadge(fileStates[row.system])
        : h('span', { class: 'hint' }, 'checking…')) : null,
      cell('Launch', launchLink(row))))));
}
