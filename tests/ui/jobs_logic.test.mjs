// The countdown, launch-step and launch-check rules of the Jobs page, as
// plain functions; the browser tests drive the same modules in a page.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { WallClock, spanText, ticketState, urgencyOf } from '../../resources/ui/assets/jobs/clock.js';
import { appUrl, hoursOfWalltime, launchStep, submissionOf } from '../../resources/ui/assets/jobs/progress.js';
import { checkLaunchValues, missingProgramsText } from '../../resources/ui/assets/jobs/launch_checks.js';
import { SUBMITTED_KEEP_MS, submittedJobId, submittedJobs } from '../../resources/ui/assets/jobs/submitted.js';

const MIN = 60_000;
const NOW = Date.parse('2026-12-16T12:00:00Z');

describe('countdowns', () => {
  test('the ticket asks for a new sign-in 15 minutes before it ends, not after', () => {
    const at = (minutes) => new Date(NOW + minutes * MIN).toISOString();
    assert.deepEqual(ticketState(at(16), NOW), { state: 'valid', leftMs: 16 * MIN });
    assert.deepEqual(ticketState(at(15), NOW), { state: 'renew', leftMs: 15 * MIN });
    assert.deepEqual(ticketState(at(0), NOW), { state: 'ended', leftMs: 0 });
    assert.deepEqual(ticketState(at(-60), NOW), { state: 'ended', leftMs: 0 });
    for (const unknown of ['', undefined, 'not a time']) assert.equal(ticketState(unknown, NOW).state, 'unknown');
  });

  test('wall-time warnings at 15 and 5 minutes', () => {
    const cases = [[16, 'fine'], [15, 'soon'], [6, 'soon'], [5, 'urgent'], [0.1, 'urgent'], [0, 'ended'], [-1, 'ended']];
    for (const [minutes, expected] of cases) assert.equal(urgencyOf(minutes * MIN), expected, `${minutes} min`);
  });

  test('a job end is fixed by a reading and kept until minutes_left changes', () => {
    const clock = new WallClock();
    assert.equal(clock.endOf('S/1', '30', NOW), NOW + 30 * MIN);
    // A later reading with the same value must not push the end back.
    assert.equal(clock.endOf('S/1', '30', NOW + 50_000), NOW + 30 * MIN);
    assert.equal(clock.endOf('S/1', 29, NOW + 61_000), NOW + 61_000 + 29 * MIN);
    for (const none of ['--', 'N/A', '', null]) assert.equal(clock.endOf('S/2', none, NOW), null);
  });

  test('span texts', () => {
    const cases = [[-5, '0 s'], [59_999, '59 s'], [60_000, '1 min'], [65 * MIN, '1 h 05 min'], [50 * 60 * MIN, '2 d 2 h']];
    for (const [ms, text] of cases) assert.equal(spanText(ms), text);
  });
});

describe('launch steps', () => {
  const app = (extra) => ({ name: 'jupyter', app_group: 'jupyter', ...extra });
  test('each stage of a launch maps to its step', () => {
    const cases = [
      [{ state: 'Queued', apps: [app()] }, {}, 0],
      [{ state: 'Running', apps: [app()] }, { app_status: 'Waiting for node to respond' }, 1],
      [{ state: 'Running', apps: [app()] }, { app_status: '' }, 2],
      [{ state: 'Running', apps: [app({ local_port: 41000 })] }, {}, 3],
      [{ state: 'Running', apps: [app({ local_port: 41000, remote_server_running: true })] }, {}, 4],
      [{ state: 'Running', apps: [app()] }, { apps_launched: 'success' }, 4],
      // A stopped application no longer counts as reachable.
      [{ state: 'Running', apps: [app({ local_port: 41000, stopped: true })] }, {}, 2],
    ];
    for (const [job, status, step] of cases) assert.equal(launchStep(job, status), step, JSON.stringify([job, status]));
  });

  test('an application address never carries an unfilled password placeholder', () => {
    assert.equal(appUrl(app()), '');
    assert.equal(appUrl(app({ local_port: 41000, path: 'tree?token=${RAND_PASSWORD}' })), 'http://127.0.0.1:41000/');
    assert.equal(appUrl(app({ local_port: 41000, path: '/vnc.html' })), 'http://127.0.0.1:41000/vnc.html');
  });
});

describe('launching again', () => {
  test('the recorded submission wins; without it the cache record fills the form', () => {
    const submission = { system: 'SandSlurm', plugin: 'jupyter', hours: '2', nodeCount: 1, queue: 'debug' };
    assert.deepEqual(submissionOf('SandSlurm', { submission, plugins: ['other'] }), submission);
    assert.deepEqual(submissionOf('SandSlurm', { plugins: ['jupyter'], queue: 'standard', node_type: 'cpu',
      node_count: '2', walltime: '01:30:00' }), { system: 'SandSlurm', plugin: 'jupyter', applications: [],
      nodeType: 'cpu', nodeCount: 2, queue: 'standard', hours: '1.5' });
    assert.equal(submissionOf('S', { apps: [{ app_group: 'desktop' }], queue: 'N/A' }).plugin, 'desktop');
  });

  test('wall times', () => {
    const cases = [['01:00:00', '1'], ['1-02:00:00', '26'], ['00:20', '0.33'], ['--', ''], ['00:00:00', ''], ['', '']];
    for (const [text, hours] of cases) assert.equal(hoursOfWalltime(text), hours, text);
  });
});

describe('launch values refused in the page', () => {
  const debug = { name: 'debug', max_walltime_minutes: 60 };
  test('missing and out-of-range values name their field', () => {
    const cases = [
      [{ nodeCount: '', hours: '1' }, 'nodeCount'], [{ nodeCount: '0', hours: '1' }, 'nodeCount'],
      [{ nodeCount: '1.5', hours: '1' }, 'nodeCount'], [{ nodeCount: '-2', hours: '1' }, 'nodeCount'],
      [{ nodeCount: '1', hours: '' }, 'hours'], [{ nodeCount: '1', hours: '0' }, 'hours'],
      [{ nodeCount: '1', hours: 'two' }, 'hours'], [{ nodeCount: '1', hours: '-1' }, 'hours'],
      [{ nodeCount: '1', hours: '1.5', scheduler: 'PBS' }, 'hours'],
      // Half an hour is a PBS wall time only.
      [{ nodeCount: '1', hours: '0.5', scheduler: 'Slurm' }, 'hours'],
      [{ nodeCount: '1', hours: '2', queue: debug }, 'hours'],
    ];
    for (const [values, field] of cases) assert.equal(checkLaunchValues(values)?.field, field, JSON.stringify(values));
    assert.match(checkLaunchValues({ nodeCount: '1', hours: '2', queue: debug }).message, /debug allows at most 1 hours/);
  });

  test('sound values pass', () => {
    for (const values of [{ nodeCount: '1', hours: '1', queue: debug }, { nodeCount: '4', hours: '0.5', scheduler: 'PBS' },
      { nodeCount: 2, hours: '48', queue: { name: 'standard', max_walltime_minutes: 10080 } }]) {
      assert.equal(checkLaunchValues(values), null, JSON.stringify(values));
    }
  });
});

describe('programs an added system lacks', () => {
  const jupyter = { title: 'Jupyter Notebook', applications: { jupyter: {
    command: '$PROJECTS_HOME/datools/utils/vantrel-jupyter.sh --port ${FREE_PORT}' } } };
  const lacking = (missing) => ({ added: { missing_programs: missing } });
  test('an application whose launch script needs a missing program is named with it', () => {
    assert.equal(missingProgramsText(lacking({ 'vantrel-jupyter.sh': ['jupyter-notebook'] }), jupyter, 'Mine'),
      'Jupyter Notebook cannot start on Mine: jupyter-notebook is not installed there. Ask the cluster\'s ' +
      'administrators, or install it in your account, then probe Mine again in Settings.');
    assert.match(missingProgramsText(lacking({ 'vantrel-jupyter.sh': ['a', 'b', 'c'] }), jupyter, 'Mine'),
      /: a, b and c are not installed there/);
  });
  test('other applications, site systems and complete systems are not refused', () => {
    assert.equal(missingProgramsText(lacking({ 'vantrel-desktop.sh': ['websockify'] }), jupyter, 'Mine'), null);
    assert.equal(missingProgramsText({ auth_type: 'PKI' }, jupyter, 'Site'), null);
    assert.equal(missingProgramsText(lacking({}), jupyter, 'Mine'), null);
    assert.equal(missingProgramsText(undefined, undefined, 'x'), null);
  });
});

describe('a submitted job shows at once', () => {
  test('the job id is read from the answer only when it holds one', () => {
    const cases = [[{ results: '', job_id: '4711' }, '4711'], [{ results: '', job_id: ' 12.sand ' }, '12.sand'],
      [{ results: '', job_id: 42 }, '42'], [{ results: '' }, null], [{ results: '', job_id: '' }, null],
      [{ job_id: null }, null], [{ job_id: {} }, null], [null, null], ['', null]];
    for (const [answer, id] of cases) assert.equal(submittedJobId(answer), id, JSON.stringify(answer));
  });

  test('a row stays until the cache lists its job, or for a limited time', () => {
    const jobs = submittedJobs();
    jobs.add({ system: 'SandSlurm', jobId: '7', plugin: 'jupyter', at: NOW });
    jobs.add({ system: 'SandPBS', jobId: '7', plugin: 'desktop', at: NOW });
    // The same job submitted twice (an answer seen again) keeps one row.
    jobs.add({ system: 'SandPBS', jobId: '7', plugin: 'desktop', at: NOW + 10 });
    const keys = (list) => list.map((e) => e.key);
    assert.deepEqual(keys(jobs.pending({}, NOW + 1000)), ['SandSlurm/7', 'SandPBS/7']);
    // Another system's job 7 is not this one.
    assert.deepEqual(keys(jobs.pending({ SandLSF: { 7: {} } }, NOW + 2000)), ['SandSlurm/7', 'SandPBS/7']);
    assert.deepEqual(keys(jobs.pending({ SandSlurm: { 7: { state: 'Queued' } } }, NOW + 3000)), ['SandPBS/7']);
    // Once taken over, a later reading without it does not bring the row back.
    assert.deepEqual(keys(jobs.pending({}, NOW + 4000)), ['SandPBS/7']);
    assert.deepEqual(keys(jobs.pending({}, NOW + 10 + SUBMITTED_KEEP_MS)), []);
  });
});
