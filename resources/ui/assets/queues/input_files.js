// The input files a job needs, each as a folder variable of the remote
// system ($HOME, $WORKDIR…) and a path under it, and the per-system answer
// of /smartq/remote-reqs/files: "Yes" (all there), "No" or "Unknown" (the
// system could not be asked).
import { h } from '../dom.js';
import { request } from '../api.js';

const ANSWER_TEXT = {
  Yes: 'all present',
  No: 'missing',
  Unknown: 'Unknown: the system could not be asked',
};

export function inputFileList() {
  const rows = h('div', { class: 'input-files' });
  let counter = 0;
  const addRow = () => {
    counter += 1;
    const row = h('div', { class: 'form-row input-file', role: 'group', 'aria-label': `Input file ${counter}` });
    const remove = h('button', { type: 'button', class: 'secondary', onclick: () => {
      row.remove();
      rows.querySelector('input')?.focus();
    } }, 'Remove');
    row.append(
      h('label', { class: 'field' }, h('span', {}, 'Folder variable'),
        h('input', { name: 'envVar', value: '$HOME', size: 10, 'aria-label': 'Folder variable' })),
      h('label', { class: 'field wide' }, h('span', {}, 'Path under it'),
        h('input', { name: 'path', placeholder: 'data/input.csv', 'aria-label': 'Path under it' })),
      remove);
    rows.append(row);
    return row;
  };
  const element = h('fieldset', { class: 'input-file-list' },
    h('legend', {}, 'Input files the job needs (optional)'),
    h('p', { class: 'hint' }, 'Each system in the answer is asked whether all of them are there.'), rows,
    h('button', { type: 'button', class: 'secondary', onclick: () => addRow().querySelector('[name="path"]').focus() },
      'Add an input file'));
  addRow();
  return {
    element,
    // The entries with a path; a row left empty asks nothing.
    files: () => [...rows.querySelectorAll('.input-file')].map((row) => ({
      envVar: row.querySelector('[name="envVar"]').value.trim(),
      path: row.querySelector('[name="path"]').value.trim(),
    })).filter((file) => file.path),
  };
}

// Answers system name -> { state, text }; a refused check marks every
// system with the route's message.
export async function checkInputFiles(files, systems) {
  try {
    const answer = await request('/smartq/remote-reqs/files', { method: 'POST',
      json: { files, currentResults: systems } });
    const results = answer?.results ?? {};
    return Object.fromEntries(systems.map((name) => {
      const state = results[name] ?? 'Unknown';
      return [name, { state, text: ANSWER_TEXT[state] ?? state }];
    }));
  } catch (error) {
    return Object.fromEntries(systems.map((name) => [name,
      { state: 'Unknown', text: `Unknown: ${error.message}` }]));
  }
}

export function fileStateBadge({ state, text }) {
  const kind = { Yes: 'up', No: 'down' }[state] ?? 'attention';
  return h('span', { class: `state state-${kind}`, dataset: { files: state } }, text);
}
