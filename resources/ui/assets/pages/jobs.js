// Launch applications and follow them: sign-in, the systems, the launch
// form and the jobs.
import { h } from '../dom.js';
import { getJSON, inPlaceText } from '../api.js';
import { report } from '../banner.js';
import { signInPanel } from '../jobs/sign_in.js';
import { systemCards } from '../jobs/systems.js';
import { launchForm } from '../jobs/launch_form.js';
import { jobList } from '../jobs/job_list.js';
import { submittedJobId } from '../jobs/submitted.js';
import { takeLaunchPlace } from '../queues/launch_here.js';

export const jobsPage = {
  name: 'jobs',
  title: 'Jobs',
  mount(container) {
    let kerberosUser = '';
    let systems = {};
    let plugins = {};
    let form = null;
    const launchSection = h('section', { class: 'panel', 'aria-labelledby': 'launch-title' },
      h('h2', { id: 'launch-title' }, 'Launch'), h('p', { class: 'hint' }, 'Loading systems and applications…'));
    const systemList = systemCards({ report });
    // A sign-in starts the checks of the Kerberos systems: show them soon.
    const signIn = signInPanel({ onSignedIn: (user) => {
      kerberosUser = user;
      setTimeout(() => systemList.refresh(), 2000);
    } });
    const userFor = async (system) =>
      (systems[system]?.auth_type === 'KAVROKerberos' ? kerberosUser : '');
    const jobs = jobList({
      catalogue: () => plugins,
      onLaunchAgain: (submission) => {
        if (!form?.prefill(submission)) report(new Error(`The application ${submission.plugin || '(unknown)'} is not installed any more.`));
      },
    });
    // With the job id in the answer the job shows at once; without it, at
    // the next reading of the cache.
    const showSubmitted = (answer, body) => {
      const jobId = submittedJobId(answer);
      if (jobId) jobs.showSubmitted({ system: body.system, jobId, plugin: body.plugin });
      else jobs.refresh();
    };
    Promise.all([getJSON('/get-systems-info'), getJSON('/plugins/data?reload=1')])
      .then(([info, pluginData]) => {
        systems = info.results.systems;
        plugins = pluginData.results;
        systemList.show(systems);
        form = launchForm({ systems, plugins, onSubmitted: { userFor, done: showSubmitted } });
        launchSection.replaceChildren(h('h2', { id: 'launch-title' }, 'Launch'), form.element);
        const place = takeLaunchPlace();
        if (place && !form.placeAt(place)) report(new Error(`The system ${place.system} is not active in this Vantrel.`));
      })
      .catch((error) => {
        launchSection.replaceChildren(h('h2', { id: 'launch-title' }, 'Launch'), h('p', { class: 'error', role: 'alert' },
          error.sessionRefused ? inPlaceText(error) : `The systems and applications could not be loaded: ${error.message}`));
      });
    container.append(h('h1', {}, 'Jobs'),
      h('div', { class: 'jobs-top' }, signIn.element, systemList.element), launchSection, jobs.element);
    return () => {
      jobs.stop();
      signIn.stop();
      systemList.stop();
    };
  },
};
