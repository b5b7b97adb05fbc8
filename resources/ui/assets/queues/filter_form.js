// The hardware request: cores, memory, GPUs, architecture, CUDA version,
// which systems and accounts. Choices come from the feature tables
// (/smartq/options) and the systems catalogue; numbers left empty set no
// condition. Values the filter cannot use are refused here, in the field.
import { h } from '../dom.js';
import { feedbackLine, onSubmit } from '../forms.js';
import { criteriaRefusal, filterCriteria } from './bars.js';

const COMPARISONS = [{ value: '>=', label: 'at least' }, { value: '==', label: 'exactly' }];
const CUDA_COMPARISONS = [...COMPARISONS, { value: '<=', label: 'at most' }];

function field(label, input, hint) {
  input.setAttribute('aria-label', label);
  return h('label', { class: 'field' }, h('span', {}, label), input, hint ? h('small', { class: 'hint' }, hint) : null);
}

const select = (name, options) => h('select', { name },
  options.map((o) => h('option', { value: o.value ?? o }, o.label ?? o)));

// A number with its comparison under one visible label, e.g. "Cores per
// node: at least 4"; each control still has its own name for screen readers.
function comparedNumber(name, label, unit) {
  const title = unit ? `${label} (${unit})` : label;
  const comparison = select(`${name}_op`, COMPARISONS);
  comparison.setAttribute('aria-label', `${label} comparison`);
  const input = h('input', { name, type: 'text', inputmode: 'decimal', placeholder: 'any', size: 6,
    'aria-label': title });
  return h('div', { class: 'field compared' },
    h('span', { 'aria-hidden': 'true' }, title), h('div', { class: 'compared-inputs' }, comparison, input));
}

// `rank(criteria)` ranks the queues and answers how many it shows.
export function filterForm({ options, systems, onSubmit: rank }) {
  const archs = Array.isArray(options?.arch) ? options.arch : ['All'];
  const cudas = Array.isArray(options?.cudaVersion) ? options.cudaVersion : [null];
  const form = h('form', { class: 'filter-form', 'aria-label': 'What the job needs', novalidate: true });
  const feedback = feedbackLine();
  const systemChecks = systems.map((name) => h('label', { class: 'check' },
    h('input', { type: 'checkbox', name: 'systems', value: name }), name));
  form.append(
    h('div', { class: 'form-row' },
      comparedNumber('cpu', 'Cores per node'), comparedNumber('ram', 'Memory per node', 'GB'),
      comparedNumber('gpu', 'GPUs per node'), comparedNumber('gpu_ram', 'Memory per GPU', 'GB')),
    h('div', { class: 'form-row' },
      field('Architecture', select('arch', archs.map((a) => ({ value: a, label: a === 'All' ? 'Any' : a })))),
      field('CUDA comparison', select('cudaVersion_op', CUDA_COMPARISONS)),
      field('CUDA version', select('cudaVersion', cudas.map((v) => ({ value: v ?? '', label: v ?? 'Any' })))),
      field('Accounts', h('input', { name: 'accounts', placeholder: 'any' }), 'names separated by commas')),
    h('fieldset', { class: 'system-choice' }, h('legend', {}, 'Systems (none ticked: all)'), systemChecks),
    h('div', { class: 'form-actions' }, h('button', { type: 'submit' }, 'Find queues'), feedback.element));

  const criteria = () => {
    const data = new FormData(form);
    return filterCriteria({ ...Object.fromEntries(data.entries()), systems: data.getAll('systems') });
  };
  onSubmit(form, feedback, {
    check: () => {
      const refusal = criteriaRefusal(criteria());
      return refusal && { message: refusal.message, input: form.elements.namedItem(refusal.field) };
    },
    busyText: () => 'Ranking the systems…',
    action: async () => {
      const count = await rank(criteria());
      return count ? `${count} recommendation${count === 1 ? '' : 's'}, best first.` : null;
    },
  });
  return { element: form };
}
