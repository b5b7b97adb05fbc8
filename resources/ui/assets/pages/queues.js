// Where to run: the user says what the job needs, Vantrel ranks the systems
// and queues on the sites' reports and the queue statistics, checks which
// systems hold the input files, and a recommendation opens the launch form.
import { h } from '../dom.js';
import { getJSON, request } from '../api.js';
import { filterForm } from '../queues/filter_form.js';
import { checkInputFiles, inputFileList } from '../queues/input_files.js';
import { rankingTable } from '../queues/ranking_table.js';

export const queuesPage = {
  name: 'show-queues',
  title: 'Queues',
  mount(container) {
    let gone = false;
    const results = h('section', { class: 'panel', 'aria-labelledby': 'ranking-title' },
      h('h2', { id: 'ranking-title' }, 'Recommendations'),
      h('p', { class: 'hint' }, 'Say what the job needs and choose "Find queues".'));
    const formSection = h('section', { class: 'panel', 'aria-labelledby': 'needs-title' },
      h('h2', { id: 'needs-title' }, 'What the job needs'), h('p', { class: 'hint' }, 'Loading the choices…'));
    const inputFiles = inputFileList();

    const show = (recommendations, fileStates) => results.replaceChildren(
      h('h2', { id: 'ranking-title' }, 'Recommendations'), rankingTable(recommendations, fileStates));

    const rank = async (criteria) => {
      const recommendations = (await request('/smartq/filter', { method: 'POST', json: criteria }))?.results ?? [];
      const files = inputFiles.files();
      show(recommendations, files.length ? {} : null);
      if (files.length && recommendations.length) {
        const systems = [...new Set(recommendations.map((r) => r.system))];
        const states = await checkInputFiles(files, systems);
        if (!gone) show(recommendations, states);
      }
      return recommendations.length;
    };

    Promise.all([getJSON('/smartq/options'), getJSON('/get-systems-info')])
      .then(([options, info]) => {
        if (gone) return;
        const systems = Object.keys(info?.results?.systems ?? {});
        const form = filterForm({ options: options?.results, systems, onSubmit: rank });
        form.element.querySelector('.form-actions').before(inputFiles.element);
        formSection.replaceChildren(h('h2', { id: 'needs-title' }, 'What the job needs'), form.element);
      })
      .catch((error) => {
        formSection.replaceChildren(h('h2', { id: 'needs-title' }, 'What the job needs'),
          h('p', { class: 'error', role: 'alert' }, `The choices could not be loaded: ${error.message}`));
      });
    container.append(h('h1', {}, 'Queues'), formSection, results);
    return () => { gone = true; };
  },
};
