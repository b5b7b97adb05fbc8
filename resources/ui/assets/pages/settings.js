// What the user keeps on this workstation: settings, the systems in use,
// cloud credentials and their own ssh and Kerberos programs.
import { h } from '../dom.js';
import { getJSON } from '../api.js';
import { generalSettings } from '../settings/general.js';
import { systemSwitches } from '../settings/systems.js';
import { cloudCredentials } from '../settings/cloud.js';
import { kitFolders } from '../settings/kits.js';
import { addSystemForm } from '../settings/add_system.js';

export const settingsPage = {
  name: 'settings',
  title: 'Settings',
  mount(container) {
    let alive = true;
    const general = generalSettings();
    const loadSystems = () => getJSON('/retrieve-system-settings').then((answer) => {
      if (!alive) return;
      systems.show(answer.results);
      cloud.show(answer.results);
    }, (error) => {
      if (alive) systems.element.append(h('p', { class: 'error', role: 'alert' }, `The systems could not be loaded: ${error.message}`));
    });
    const systems = systemSwitches({ onListChanged: () => loadSystems() });
    const adder = addSystemForm({ onAdded: () => loadSystems() });
    const cloud = cloudCredentials();
    const kits = kitFolders();
    const loading = h('p', { class: 'hint', role: 'status' }, 'Loading your settings…');
    container.append(h('h1', {}, 'Settings'), loading,
      h('div', { class: 'settings-columns' }, h('div', {}, general.element, kits.element),
        h('div', {}, systems.element, adder.element, cloud.element)));
    adder.load();
    getJSON('/retrieve-user-settings').then((answer) => {
      if (!alive) return;
      general.show(answer.results);
      kits.show(answer.results);
      loading.remove();
    }, (error) => {
      if (!alive) return;
      loading.className = 'error';
      loading.setAttribute('role', 'alert');
      loading.textContent = `Your settings could not be loaded: ${error.message}`;
    });
    loadSystems();
    return () => { alive = false; };
  },
};
