// The form that sends a log file from disk to Vantrel so that it can be
// read in the log table.
import { h } from '../dom.js';
import { request } from '../api.js';
import { report } from '../banner.js';

// onUploaded(logName) is called with the name under which the file streams.
export function uploadForm(onUploaded) {
  const file = h('input', { type: 'file', name: 'logfile', id: 'log-upload-file', required: true });
  const send = h('button', { type: 'submit' }, 'Upload and show');
  const form = h('form', { class: 'log-upload', id: 'log-upload' },
    h('label', { for: 'log-upload-file' }, 'Read a log file from disk'), file, send);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!file.files.length) return;
    send.disabled = true;
    try {
      const answer = await request('/logstream/upload', { method: 'POST', form: new FormData(form) });
      form.reset();
      onUploaded(answer.logName);
    } catch (error) {
      report(error);
    } finally {
      send.disabled = false;
    }
  });
  return form;
}
