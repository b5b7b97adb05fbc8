// The user's settings, each with what it does, checked in the page before
// Vantrel is asked to save them. Most take effect at Vantrel's next start.
import { h } from '../dom.js';
import { request } from '../api.js';
import { feedbackLine, withFeedback } from '../forms.js';

const LEVELS = ['DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL'];

// Whole numbers between min and max, as Vantrel's readers expect them.
function wholeNumber(min, max) {
  return (text) => {
    const value = text.trim();
    if (!/^\d+$/.test(value)) return `Enter a whole number from ${min} to ${max}.`;
    const number = Number(value);
    return number < min || number > max ? `Enter a whole number from ${min} to ${max}.` : '';
  };
}

// What the page shows and sends: the settings key it reads, the request
// key it saves under, and how the value is checked and sent. The seconds
// settings are kept as text holding the number, as in a new settings file.
export const SETTINGS = [
  { key: 'system_status_check', send: 'systemStatusCheck', label: 'Check system status', kind: 'switch',
    meaning: 'Regularly check whether the Kerberos systems can be reached and show it on the Jobs page.' },
  { key: 'threshold', send: 'threshold', label: 'Shut down after (seconds)', kind: 'number',
    meaning: 'How long Vantrel keeps running after its last tab closed.', check: wholeNumber(1, 86400),
    value: Number },
  { key: 'numLogsToDisplay', send: 'numLogsToDisplay', label: 'Log entries shown', kind: 'number',
    meaning: 'How many recent entries the Logs page should show.', check: wholeNumber(1, 100000), value: Number,
    fallback: 500 },
  { key: 'web_browser', send: 'webBrowser', label: 'Web browser', kind: 'text',
    meaning: 'The browser that opens your applications, such as firefox or chromium. Leave empty for the system\'s default.',
    check: (text) => (/^[\w .+-]*$/.test(text.trim()) ? '' : 'Use a browser name such as firefox, without paths or quotes.'),
    value: (text) => text.trim() },
  { key: 'logging_level', send: 'loggingLevel', label: 'Logging level', kind: 'select', options: LEVELS,
    meaning: 'How much Vantrel writes to its log: DEBUG is the most, CRITICAL the least.' },
  { key: 'timeout_frequency', send: 'timeoutFrequency', label: 'Remote command time limit (seconds)', kind: 'number',
    meaning: 'How long a command on a system may take before Vantrel gives up on it.', check: wholeNumber(1, 3600),
    value: (text) => text.trim() },
  { key: 'control_persist', send: 'controlPersist', label: 'Keep ssh connections open (seconds)', kind: 'number',
    meaning: 'How long a shared ssh connection stays open after its last use, so the next command starts at once.',
    check: wholeNumber(0, 86400), value: (text) => text.trim() },
  { key: 'job_expire', send: 'jobExpire', label: 'Job expiry (days)', kind: 'number',
    meaning: 'How many days an ended job stays in the jobs list. Kept for the pages; Vantrel itself does not read it.', check: wholeNumber(1, 365),
    value: (text) => text.trim() },
];

function control(setting, id, describedBy) {
  const common = { id, name: setting.send, 'aria-describedby': describedBy };
  if (setting.kind === 'switch') return h('input', { ...common, type: 'checkbox', role: 'switch' });
  if (setting.kind === 'select') {
    return h('select', common, setting.options.map((option) => h('option', { value: option }, option)));
  }
  return h('input', { ...common, type: 'text', inputmode: setting.kind === 'number' ? 'numeric' : null,
    autocomplete: 'off' });
}

function settingRow(setting) {
  const id = `setting-${setting.send}`;
  const input = control(setting, id, `${id}-meaning ${id}-error`);
  const error = h('span', { class: 'field-error', id: `${id}-error` });
  const meaning = h('span', { class: 'hint', id: `${id}-meaning` }, setting.meaning);
  const label = h('label', { for: id }, setting.label);
  const row = setting.kind === 'switch'
    ? h('div', { class: 'setting setting-switch' }, input, label, meaning, error)
    : h('div', { class: 'setting' }, label, input, meaning, error);
  return { setting, input, error, row };
}

function show(field, settings) {
  const value = settings[field.setting.key] ?? field.setting.fallback ?? '';
  if (field.setting.kind === 'switch') field.input.checked = value === true;
  else field.input.value = String(value);
}

// The field's problem, marked on the field; "" when it is fine.
function validate(field) {
  const problem = field.setting.check?.(field.input.value) ?? '';
  field.error.textContent = problem;
  if (problem) field.input.setAttribute('aria-invalid', 'true');
  else field.input.removeAttribute('aria-invalid');
  return problem;
}

function requestValue(field) {
  if (field.setting.kind === 'switch') return field.input.checked;
  return field.setting.value ? field.setting.value(field.input.value) : field.input.value;
}

export function generalSettings() {
  const fields = SETTINGS.map(settingRow);
  const feedback = feedbackLine('settings-feedback');
  const save = h('button', { type: 'submit' }, 'Save settings');
  const form = h('form', { class: 'settings-form', id: 'general-settings', novalidate: true },
    fields.map((field) => field.row), h('div', { class: 'form-actions' }, save, feedback.element));
  for (const field of fields) field.input.addEventListener('input', () => validate(field));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const invalid = fields.filter((field) => validate(field));
    if (invalid.length) {
      feedback.failed(new Error('Correct the marked settings first.'));
      invalid[0].input.focus();
      return;
    }
    const body = Object.fromEntries(fields.map((field) => [field.setting.send, requestValue(field)]));
    await withFeedback(save, feedback, async () => {
      const answer = await request('/save-user-settings', { method: 'POST', json: body });
      for (const field of fields) show(field, answer.results);
      return 'Saved. Most settings take effect the next time Vantrel starts.';
    });
  });
  return {
    element: h('section', { class: 'panel', 'aria-labelledby': 'general-title' },
      h('h2', { id: 'general-title' }, 'General'), form),
    show: (settings) => fields.forEach((field) => show(field, settings)),
  };
}
