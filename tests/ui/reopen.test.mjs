// Reopening applications after Vantrel restarted, as a user meets it the
// next day: Jupyter on SandPBS and the remote desktop on SandCloud are
// launched, the last Vantrel tab closes and Vantrel idles out; Vantrel
// starts again on a machine where it cannot open a browser itself (no
// DISPLAY, no BROWSER: it only prints the link), and the Open buttons of
// the Jobs page, pressed in Chromium, give tabs that land on Jupyter's tree
// (not its sign-in page) and on a connected noVNC desktop, with nothing
// typed. Screenshots are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { SHOTS, cancelLeftJobs, openChromium, sandboxVantrel, screenshots, signedInTab, until, within }
  from './harness.mjs';

const LAUNCHES = [
  { system: 'SandPBS', plugin: 'jupyter', app: 'jupyter', applications: [{ name: 'jupyter', params: [] }] },
  { system: 'SandCloud', plugin: 'desktop', app: 'vnc',
    applications: [{ name: 'vnc', params: [{ name: 'geometry', value: '1280x800' }] }] },
];

// The sign-in link of a Vantrel start: the recorded browser call, or the
// line it prints where it cannot open a browser.
const linkIn = (text) => (text.match(/(file:\/\/\S+|http:\/\/(?:127\.0\.0\.1|localhost):6001\/\S+)/g) ?? []).at(-1);
// The links a start printed for the user to open: where it cannot open a
// browser, every tab Vantrel means to open (its own sign-in page or an
// application) is printed instead, on a line of its own.
const linksIn = (text) => text.split('\n').filter((line) => /No browser can be opened here|Open this link/.test(line));

describe('applications reopened after Vantrel restarted', { timeout: 520_000 }, () => {
  let vantrel;
  let chromium;
  let env;

  const output = () => vantrel.output();
  const api = (...request) => vantrel.api(...request);
  const results = async () => JSON.parse((await api('GET', '/get-cache')).body).results;

  before(async () => {
    // The first start records what it opens, so the test can take its link;
    // the later one runs where no browser can be opened.
    vantrel = await sandboxVantrel({ name: 'reopen' });
    env = { ...vantrel.env };
    delete env.BROWSER;
    await mkdir(SHOTS, { recursive: true });
    chromium = await openChromium();
  });
  after(async () => {
    const { child } = vantrel ?? {};
    if (child && (child.exitCode !== null || child.signalCode !== null)) console.log(`# Vantrel had exited (${child?.exitCode ?? child?.signalCode}); its last output:\n${output().slice(-6000)}`);
    const cache = (await results().catch(() => ({ cache: {} }))).cache;
    for (const { system } of LAUNCHES)
      for (const jobID of Object.keys(cache[system] ?? {})) await api('POST', '/delete-job', { system, jobID }).catch(() => {});
    await chromium?.close();
    vantrel?.kill('SIGTERM');
    if (vantrel) await cancelLeftJobs(vantrel.home, LAUNCHES.map(({ system }) => system));
    await vantrel?.remove();
  });

  test('Open after an idle-out lands on the tree and a connected desktop', async () => {
    // A tab keeps the first Vantrel alive while the applications launch.
    let tab = await signedInTab(chromium, await vantrel.firstUrl());
    assert.equal((await api('GET', '/plugins/data?reload=1')).status, 200);
    for (const launch of LAUNCHES) {
      const submitted = await api('POST', '/submit-job', { system: launch.system, plugin: launch.plugin, nodeCount: 1,
        user: '', account: '', hours: '1', nodeType: 'cpu', queue: '', application: {},
        applications: launch.applications });
      assert.equal(submitted.status, 200, submitted.body);
    }
    const jobs = await until('both launches', async () => {
      const { cache, status } = await results();
      const found = {};
      for (const { system } of LAUNCHES) {
        for (const [id, state] of Object.entries(status[system] ?? {})) {
          if (state.apps_launched === 'failed') throw new Error(`${system} ${id} failed: ${JSON.stringify(state)}`);
          if (state.apps_launched === 'success' && cache[system]?.[id]) found[system] = id;
        }
      }
      return Object.keys(found).length === LAUNCHES.length ? found : null;
    }, 300_000);

    // The last tab closes: Vantrel idles out by itself.
    await tab.close();
    await within(vantrel.child.exited, 60_000, `Vantrel idling out (${output().slice(-2000)})`);

    // Started again where it can open no browser: it prints its link.
    vantrel.start(env, { freshOutput: true });
    const link = await until(`the printed link (${output()})`, async () => linkIn(output()), 30_000);
    await vantrel.answering();
    const linksAtStart = linksIn(output());
    tab = await signedInTab(chromium, link);
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();

    for (const launch of LAUNCHES) {
      const card = tab.locator(`article.job[data-system="${launch.system}"][data-job="${jobs[launch.system]}"]`);
      const open = card.getByRole('button', { name: new RegExp(`^(Open|Reconnect) ${launch.app} of job`) });
      await open.waitFor({ timeout: 60_000 });
      const [appTab] = await Promise.all([chromium.context.waitForEvent('page', { timeout: 30_000 }), open.click()]);
      await appTab.setViewportSize({ width: 1280, height: 800 });
      if (launch.app === 'jupyter') {
        await appTab.waitForURL((url) => url.port !== '6001' && url.pathname !== 'blank', { timeout: 240_000 });
        await appTab.waitForLoadState('load');
        const url = new URL(appTab.url());
        assert.equal(url.hostname, '127.0.0.1');
        assert.equal(url.pathname, '/tree', appTab.url());
        await appTab.waitForFunction(() => /Jupyter|Home/.test(document.title) && !document.querySelector(
          'input[type=password]'), null, { timeout: 30_000 });
        await appTab.screenshot({ path: join(SHOTS, 'reopen-jupyter-tree.png') });
      } else {
        await appTab.waitForURL(/127\.0\.0\.1:\d+\/vnc\.html/, { timeout: 240_000 });
        await appTab.waitForFunction(() => {
          const canvas = document.querySelector('#noVNC_container canvas, canvas');
          return canvas && canvas.width > 0 && document.documentElement.classList.contains('noVNC_connected');
        }, null, { timeout: 60_000 });
        // Nothing was typed: no password prompt is showing.
        assert.equal(await appTab.locator('#noVNC_credentials_dlg.noVNC_open').count(), 0);
        await sleep(1500);
        await appTab.screenshot({ path: join(SHOTS, 'reopen-novnc-connected.png') });
      }
    }
    await (await screenshots(tab)).shot('reopen-jobs-page');
    // The clicks opened their own tabs: Vantrel opened none besides, so it
    // printed no link after its sign-in link.
    assert.equal(linksAtStart.length, 1, output());
    assert.deepEqual(linksIn(output()), linksAtStart, output());
  });
});
