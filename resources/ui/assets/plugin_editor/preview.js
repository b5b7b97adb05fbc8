// What the launch form will show for the plugin being written: its title,
// icon, description and one fieldset per application with parameters,
// drawn by the launch form's own code.
import { h } from '../dom.js';
import { applicationFieldsets } from '../jobs/launch_form.js';

export function renderPreview(target, definition) {
  const title = definition.title || '(no title)';
  const apps = Object.keys(definition.applications);
  const fieldsets = applicationFieldsets(definition, {});
  for (const input of fieldsets.flatMap((set) => [...set.querySelectorAll('input, select')])) {
    input.disabled = true;  // a picture of the form, not a second form to fill
  }
  target.replaceChildren(...[
    h('div', { class: 'pe-preview-head' },
      definition.icon_filename?.startsWith('data:image') ? h('img', { src: definition.icon_filename, alt: '',
        class: 'pe-icon' }) : null,
      h('strong', {}, title)),
    definition.description.length ? h('p', { class: 'hint' }, definition.description.join(' ')) : null,
    h('p', { class: 'hint' }, apps.length ? `Starts: ${apps.join(', ')}` : 'No application yet.'),
    ...fieldsets,
    fieldsets.length ? null : h('p', { class: 'hint' }, 'No parameters: the form asks only where and how long.'),
  ].filter(Boolean));
}
