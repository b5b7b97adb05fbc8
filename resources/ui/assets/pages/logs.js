// The Logs page: pick one of Vantrel's logs and follow it live, read the
// whole file again, or read a log file uploaded from disk.
import { h } from '../dom.js';
import { getJSON } from '../api.js';
import { report } from '../banner.js';
import { LogStream } from '../logs/stream.js';
import { LogTable } from '../logs/table.js';
import { uploadForm } from '../logs/upload.js';

const UPLOADED = 'user_upload';

const STATUS = {
  opening: (name) => `Opening ${name}…`,
  live: (name) => `Following ${name === UPLOADED ? 'the uploaded file' : name}.`,
  ended: (name) => `The ${name} stream has stopped: another tab may be following ` +
    'a log now, or Vantrel has stopped. Choose Resume to follow it here again.',
  failed: (name) => `The ${name} log could not be opened.`,
  stopped: () => 'Not following any log.',
};

export const logsPage = {
  name: 'logs',
  title: 'Logs',
  mount(container) {
    const table = new LogTable();
    const picker = h('select', { id: 'log-name', disabled: true },
      h('option', { value: '' }, 'Choose a log…'));
    const reload = h('button', { type: 'button', id: 'log-reload', disabled: true },
      'Show whole file');
    const resume = h('button', { type: 'button', id: 'log-resume', hidden: true }, 'Resume');
    const filter = h('input', { type: 'search', id: 'log-filter', placeholder: 'Filter',
      'aria-label': 'Show only records containing' });
    const follow = h('input', { type: 'checkbox', id: 'log-follow', checked: true });
    const status = h('p', { id: 'log-status', class: 'log-status', role: 'status' }, STATUS.stopped());

    let current = null;
    const stream = new LogStream({
      onRecord: (record) => table.add(record),
      onState: (state, name) => {
        status.textContent = STATUS[state](name);
        status.dataset.state = state;
        resume.hidden = state !== 'ended';
      },
    });
    const show = (name, options) => {
      current = name;
      reload.disabled = false;
      table.clear();
      stream.open(name, options);
    };

    picker.addEventListener('change', () => {
      if (picker.value) show(picker.value);
      else stream.close();
    });
    reload.addEventListener('click', () => current && show(current, { reload: true }));
    resume.addEventListener('click', () => current && stream.open(current));
    filter.addEventListener('input', () => table.filter(filter.value));
    follow.addEventListener('change', () => {
      table.follow = follow.checked;
      if (follow.checked) table.scrollToEnd();
    });

    container.append(
      h('h1', {}, 'Logs'),
      h('div', { class: 'toolbar' },
        h('label', { for: 'log-name' }, 'Log'), picker, reload, resume, filter,
        h('label', { class: 'check' }, follow, 'Follow new records')),
      status,
      table.element,
      uploadForm((name) => {
        choose(picker, name, 'uploaded file');
        show(name, { reload: true });
      }));

    getJSON('/logstream/log-names').then((answer) => {
      for (const name of answer.lognames) picker.append(h('option', { value: name }, name));
      picker.disabled = false;
    }, report);

    return () => stream.close({ leaving: true });
  },
};

// Selects `name` in the picker, adding it when the list does not have it
// (an uploaded file is not one of Vantrel's own logs).
function choose(picker, name, label) {
  if (![...picker.options].some((option) => option.value === name)) {
    picker.append(h('option', { value: name }, name === UPLOADED ? label : name));
  }
  picker.value = name;
}
