// Launch applications and follow them: sign-in, the launch form and the
// list of jobs.
import { h } from '../dom.js';
import { getJSON } from '../api.js';
import { report } from '../banner.js';
import { signInPanel } from '../jobs/sign_in.js';
import { launchForm } from '../jobs/launch_form.js';
import { jobList } from '../jobs/job_list.js';

export const jobsPage = {
  name: 'jobs',
  title: 'Jobs',
  mount(container) {
    const jobs = jobList();
    let kerberosUser = '';
    const launchSection = h('section', { class: 'panel', 'aria-labelledby': 'launch-title' },
      h('h2', { id: 'launch-title' }, 'Launch'), h('p', { class: 'hint' }, 'Loading systems and applications…'));
    let systems = {};
    const signIn = signInPanel({ onSignedIn: (user) => { kerberosUser = user; } });
    const userFor = async (system) =>
      (systems[system]?.auth_type === 'KAVROKerberos' ? kerberosUser : '');
    Promise.all([getJSON('/get-systems-info'), getJSON('/plugins/data?reload=1')])
      .then(([info, plugins]) => {
        systems = info.results.systems;
        launchSection.replaceChildren(h('h2', { id: 'launch-title' }, 'Launch'), launchForm({
          systems, plugins: plugins.results, onSubmitted: { userFor, done: () => jobs.refresh() } }));
      })
      .catch(report);
    container.append(h('h1', {}, 'Jobs'), signIn.element, launchSection, jobs.element);
    return () => jobs.stop();
  },
};
