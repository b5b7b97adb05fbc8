// What every form of the page shares: the line under it that says what
// became of the last action (working, done, or the refusal, announced to
// screen readers as it changes), the marking of the field a refusal names,
// and the submit handling around the form's own action.
import { h } from './dom.js';

// Announced politely as it changes; with `alertOnFailure` a failure is
// announced at once instead (role "alert"), for a form whose refusal the
// user must act on before anything else.
export function feedbackLine(id, { alertOnFailure = false } = {}) {
  const element = h('p', { class: 'feedback', id, role: 'status', 'aria-live': 'polite' });
  const say = (state, text) => {
    element.dataset.state = state;
    element.setAttribute('role', alertOnFailure && state === 'failed' ? 'alert' : 'status');
    element.textContent = text;
  };
  return {
    element,
    busy: (text = 'Saving…') => say('busy', text),
    done: (text = 'Saved.') => say('done', text),
    note: (text) => say('note', text),
    failed: (error) => say('failed', error?.message ?? String(error)),
    clear: () => say('', ''),
  };
}

// Shows the refusal and takes the user to the field it names, if any.
export function refuse(feedback, text, input) {
  feedback.failed(text);
  input?.setAttribute('aria-invalid', 'true');
  input?.focus();
}

// Runs `action` with the button disabled and the outcome on `feedback`;
// answers whether it succeeded. A text the action returns replaces
// `doneText`; a null one clears the line.
export async function withFeedback(button, feedback, action, { busyText, doneText } = {}) {
  button.disabled = true;
  feedback.busy(busyText);
  try {
    const text = await action();
    if (text === null) feedback.clear();
    else feedback.done(typeof text === 'string' ? text : doneText);
    return true;
  } catch (error) {
    feedback.failed(error);
    return false;
  } finally {
    button.disabled = false;
  }
}

// Handles the form's submit: clears the marks of the last refusal, asks
// `check()` for a refusal ({ message, input }) before anything is sent, and
// runs `action()` through withFeedback with the submit button disabled.
export function onSubmit(form, feedback, { check = () => null, action, busyText, doneText }) {
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    for (const input of form.querySelectorAll('[aria-invalid]')) input.removeAttribute('aria-invalid');
    const refusal = check();
    if (refusal) return refuse(feedback, refusal.message, refusal.input);
    const button = form.querySelector('button[type="submit"]');
    await withFeedback(button, feedback, action, { busyText: busyText?.(), doneText });
  });
}
