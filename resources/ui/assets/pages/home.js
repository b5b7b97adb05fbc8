// The landing page.
import { h } from '../dom.js';

export const homePage = {
  name: 'home',
  title: 'Home',
  mount(container) {
    container.append(
      h('h1', {}, 'Welcome to Vantrel'),
      h('p', {}, 'Vantrel runs notebooks, remote desktops and terminals on remote ' +
        'HPC systems and opens them here, in your browser.'),
      h('p', {}, 'Sign in and launch an application on the ',
        h('a', { href: '/ui/jobs', 'data-route': true }, 'Jobs'), ' page, follow ',
        h('a', { href: '/ui/logs', 'data-route': true }, 'the logs'),
        ' live, or see ', h('a', { href: '/ui/about', 'data-route': true }, 'about'),
        ' this installation.'),
      h('p', { class: 'hint' }, 'Keep this tab open while you work: Vantrel stops ' +
        'by itself a few seconds after its last tab is closed.'));
  },
};
