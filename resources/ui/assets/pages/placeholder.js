// A page whose content comes with a later release: it keeps its place in
// the navigation so that links and reloads of its address already work.
import { h } from '../dom.js';

export function placeholderPage(name, title) {
  return {
    name,
    title,
    mount(container) {
      container.append(
        h('h1', {}, title),
        h('p', { class: 'placeholder' }, `${title} arrives in a later release of Vantrel.`));
    },
  };
}
