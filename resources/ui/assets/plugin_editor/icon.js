// The icon: a picture uploaded to Vantrel, which shrinks it into 128x128
// and answers it as an inline PNG kept in the plugin file.
import { h } from '../dom.js';
import { request } from '../api.js';

export const MAX_ICON_BYTES = 2 * 1024 * 1024;

export function iconField(plugin, onChange) {
  const preview = h('img', { class: 'pe-icon', alt: 'Icon preview' });
  const message = h('small', { class: 'field-message', 'aria-live': 'polite' });
  const input = h('input', { type: 'file', accept: 'image/*', id: 'pe-icon-file', 'aria-describedby': 'pe-icon-msg' });
  message.id = 'pe-icon-msg';
  const remove = h('button', { type: 'button' }, 'Remove icon');
  const show = () => {
    const inline = plugin.icon_filename.startsWith('data:image');
    preview.hidden = !inline;
    if (inline) preview.src = plugin.icon_filename;
    remove.hidden = !plugin.icon_filename;
    if (plugin.icon_filename && !inline) message.textContent = `Icon file: ${plugin.icon_filename}`;
  };
  remove.addEventListener('click', () => { plugin.icon_filename = ''; message.textContent = ''; show(); onChange(); });
  input.addEventListener('change', async () => {
    const file = input.files?.[0];
    if (!file) return;
    message.className = 'field-message';
    if (file.size > MAX_ICON_BYTES) {
      message.className = 'field-message error';
      message.textContent = `${file.name} is larger than 2 MiB: choose a smaller picture.`;
      return;
    }
    message.textContent = `Converting ${file.name}…`;
    const form = new FormData();
    form.append('image_file', file);
    try {
      plugin.icon_filename = (await request('/plugins/editor/upload-and-convert-image', { method: 'POST', form })).results;
      message.textContent = `${file.name} converted.`;
      show();
      onChange();
    } catch (error) {
      message.className = 'field-message error';
      message.textContent = error.message;
    } finally {
      input.value = '';
    }
  });
  show();
  return h('div', { class: 'field pe-icon-field' }, h('label', { for: input.id }, 'Icon'),
    h('div', { class: 'toolbar' }, preview, input, remove), message);
}
