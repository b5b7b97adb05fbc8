// One card per active system: can it be reached (Kerberos systems are
// checked by Vantrel; key and gateway systems are ready once their key is
// in place), and the allocation and queue reports where the site has them.
import { h } from '../dom.js';
import { getJSON } from '../api.js';
import { clockText } from './clock.js';
import { openPkiDialog } from '../settings/pki_dialog.js';

const POLL_MS = 15_000;

const STATUS_TEXT = { up: 'up', down: 'down', '-1': 'unknown' };

// A report route that this Vantrel does not have answers 404; the cards
// then leave that report out instead of showing an error.
const optional = (path) => getJSON(path).then((answer) => answer?.results ?? {}, (error) => {
  if (error.status === 404) return {};
  throw error;
});

function usageSummary(rows) {
  if (!Array.isArray(rows) || !rows.length) return null;
  return h('p', { class: 'facts-line' }, 'Hours left: ', rows.map((row, i) => [i ? ', ' : '',
    h('strong', {}, row['Hours Remaining'] ?? '?'), ` (${row.Subproject ?? 'account'})`]));
}

function queueSummary(report) {
  const queues = Array.isArray(report?.queue) ? report.queue : [];
  if (!queues.length) return null;
  return h('p', { class: 'facts-line' }, 'Queues: ', queues.map((q, i) => [i ? '; ' : '',
    `${q['queue name'] ?? '?'} ${q['jobs run'] ?? '?'} running, ${q['jobs pend'] ?? '?'} waiting`]),
  report.timestamp ? h('span', { class: 'hint' }, ` (report of ${report.timestamp})`) : null);
}

async function keyReadiness(name, record) {
  try {
    if (record.auth_type === 'PKI') {
      const creds = (await getJSON('/auth/pki/creds')).results;
      return creds?.[name]?.private_key ? 'ready' : 'key not set up';
    }
    if (record.auth_type === 'UserKey') {
      // Probed when it was added: signed in with the user's own key.
      return 'ready';
    }
    if (record.auth_type === 'DravoGateway') {
      const info = (await getJSON(`/get-cloud-key-and-user/?c=${encodeURIComponent(name)}`)).results;
      return info?.privKeyFileExist ? 'ready' : 'key not set up';
    }
  } catch (error) {
    if (error.status === 404) return 'key not checked';
    return `key check failed: ${error.message}`;
  }
  return null;
}

// A system the user added says which programs of the packaged
// applications it lacks, so that a launch does not fail on them.
function missingSummary(record) {
  const missing = [...new Set(Object.values(record?.added?.missing_programs ?? {}).flat())];
  return missing.length ? h('p', { class: 'facts-line warning' }, `Not installed there: ${missing.join(', ')}`) : null;
}

function card(name, record, { status, checkedAt, readiness, usage, queues, onSetUpKey }) {
  const kerberos = record.auth_type === 'KAVROKerberos';
  const state = kerberos ? String(status ?? '-1') : (readiness === 'ready' ? 'up' : 'unknown');
  const label = kerberos ? (STATUS_TEXT[state] ?? state) : (readiness ?? 'checking key…');
  return h('article', { class: 'system-card', 'aria-label': `System ${name}`, dataset: { system: name } },
    h('header', {}, h('h3', {}, name),
      h('span', { class: `state state-${state === 'up' ? 'up' : state === 'down' ? 'down' : 'unknown'}` }, label)),
    h('p', { class: 'hint' }, `${record.scheduler ?? '?'} · ${kerberos ? 'Kerberos' : record.auth_type === 'UserKey' ? 'your ssh key' : record.auth_type ?? ''}`,
      kerberos ? (checkedAt ? ` · checked ${clockText(checkedAt)}` : ' · not checked yet (needs a sign-in)') : ''),
    usageSummary(usage), queueSummary(queues), missingSummary(record),
    record.auth_type === 'PKI' && readiness && readiness !== 'ready'
      ? h('button', { type: 'button', dataset: { focusKey: `pki-${name}` }, onclick: () => onSetUpKey(name, record) },
        'Set up key')
      : null);
}

export function systemCards({ report }) {
  const grid = h('div', { class: 'system-grid' });
  const section = h('section', { class: 'panel', 'aria-labelledby': 'systems-title' },
    h('div', { class: 'panel-head' }, h('h2', { id: 'systems-title' }, 'Systems'),
      h('button', { type: 'button', onclick: () => recheck() }, 'Check again')), grid);
  let systems = {};
  const readiness = {};
  const seen = {};
  let timer = null;
  let stopped = false;

  const refresh = async () => {
    clearTimeout(timer);
    if (stopped) return;
    try {
      const [status, usage, queues] = await Promise.all([
        getJSON('/get-system-status').then((a) => a.results ?? {}),
        optional('/retrieve-show-usage-data'), optional('/retrieve-show-queues-data')]);
      for (const [name, value] of Object.entries(status)) {
        if (seen[name]?.value !== value) seen[name] = { value, at: value === -1 ? null : Date.now() };
      }
      grid.replaceChildren(...Object.entries(systems).map(([name, record]) => card(name, record, {
        status: status[name], checkedAt: seen[name]?.at, readiness: readiness[name],
        usage: usage[name], queues: queues[name], onSetUpKey: setUpKey })));
    } catch (error) {
      report(error);
    }
    if (!stopped) timer = setTimeout(refresh, POLL_MS);
  };

  const checkKey = (name, record) => keyReadiness(name, record).then((value) => {
    if (value === null) return;
    readiness[name] = value;
    refresh();
  });

  const setUpKey = (name, record) => openPkiDialog({ system: name, onDone: () => checkKey(name, record) });

  const recheck = async () => {
    await getJSON('/refresh-system-status?force=true').catch(report);
    refresh();
  };

  return {
    element: section,
    refresh,
    show(list) {
      systems = list;
      // Vantrel checks the systems when asked, at most every few minutes.
      getJSON('/refresh-system-status').catch(() => {});
      for (const [name, record] of Object.entries(systems)) checkKey(name, record);
      refresh();
    },
    stop: () => {
      stopped = true;
      clearTimeout(timer);
    },
  };
}
