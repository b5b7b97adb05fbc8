// The line under each part of the Settings page that says what became of
// the last action: saving, saved, or the route's own refusal, announced to
// screen readers as it changes.
import { h } from '../dom.js';

export function feedbackLine(id) {
  const element = h('p', { class: 'feedback', id, role: 'status', 'aria-live': 'polite' });
  const say = (state, text) => {
    element.dataset.state = state;
    element.textContent = text;
  };
  return {
    element,
    busy: (text = 'Saving…') => say('busy', text),
    done: (text = 'Saved.') => say('done', text),
    failed: (error) => say('failed', error?.message ?? String(error)),
    clear: () => say('', ''),
  };
}

// Runs `action` with the button disabled and the outcome on `feedback`;
// answers whether it succeeded.
export async function withFeedback(button, feedback, action, { busyText, doneText } = {}) {
  button.disabled = true;
  feedback.busy(busyText);
  try {
    const text = await action();
    feedback.done(typeof text === 'string' ? text : doneText);
    return true;
  } catch (error) {
    feedback.failed(error);
    return false;
  } finally {
    button.disabled = false;
  }
}
