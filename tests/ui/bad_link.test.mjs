// A notebook's tunnel on a link that goes dead, as the Jobs page shows it:
// Vantrel signed in with a ticket of its own submits Jupyter on SandSlurm
// through its API; the node's link is cut (sandbox/link); the page says
// that the application stopped answering and that the tunnel is being
// rebuilt; once the link is mended the warning goes and the application
// row says when it was reconnected, with nobody clicking. The link is
// mended and the job deleted at the end, also when a step fails.
// Screenshots at 1280x800 and narrow are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { REPO, kerberosTicket, openChromium, run, sandboxVantrel, screenshots, signedInTab, until } from './harness.mjs';

const SYSTEM = 'SandSlurm';
const link = (host, how) => run(join(REPO, 'sandbox/link'), [host, how], { timeout: 30_000 });

describe('a cut link on the Jobs page', { timeout: 360_000 }, () => {
  let vantrel;
  let chromium;
  let node = '';
  const results = async () => JSON.parse((await vantrel.api('GET', '/get-cache')).body).results;

  before(async () => {
    vantrel = await sandboxVantrel({ name: 'badlink', prepare: kerberosTicket });
    await vantrel.answering();
    chromium = await openChromium();
  });
  after(async () => {
    if (node) await link(node, 'fix').catch(() => {});
    if (vantrel?.child) {
      const cache = (await results().catch(() => ({ cache: {} }))).cache[SYSTEM] ?? {};
      for (const jobID of Object.keys(cache)) await vantrel.api('POST', '/delete-job', { system: SYSTEM, jobID }).catch(() => {});
    }
    await chromium?.close();
    vantrel?.kill();
    await vantrel?.remove();
  });

  test('the page tells of the dead tunnel and of its rebuild', async () => {
    const { api } = vantrel;
    assert.equal((await api('GET', '/validate-ticket')).status, 200);
    assert.equal((await api('GET', '/plugins/data?reload=1')).status, 200);
    const submitted = await api('POST', '/submit-job', {
      system: SYSTEM, plugin: 'jupyter', nodeCount: 1, user: 'sbxuser', account: '', hours: '1', nodeType: 'cpu',
      queue: '', application: {}, applications: [{ name: 'jupyter', params: [] }],
    });
    assert.equal(submitted.status, 200, submitted.body);
    const jobId = JSON.parse(submitted.body).job_id;
    await until(`the notebook open (${vantrel.output().slice(-3000)})`, async () => {
      const status = (await results()).status[SYSTEM]?.[jobId];
      if (status?.apps_launched === 'failed') throw new Error(`launch failed: ${JSON.stringify(status)}`);
      return status?.apps_launched === 'success';
    }, 240_000);
    node = (await results()).cache[SYSTEM][jobId].exec_vnode[0];

    const tab = await signedInTab(chromium, await vantrel.firstUrl());
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    const { shot, narrowShot } = await screenshots(tab);
    const card = tab.locator('article, section, li').filter({ hasText: jobId }).first();
    await card.waitFor({ timeout: 30_000 });

    await link(node, 'cut');
    const cutAt = Date.now();
    const warning = tab.getByText(/has not answered through its tunnel/);
    await warning.waitFor({ timeout: 19_000 });
    assert.match(await warning.textContent(), /Vantrel is rebuilding the tunnel and keeps trying for up to \d+ s/);
    await shot('bad-link-tunnel-stalled');
    await narrowShot('bad-link-tunnel-stalled');
    await sleep(Math.max(0, cutAt + 20_000 - Date.now()));
    await link(node, 'fix');

    await warning.waitFor({ state: 'detached', timeout: 30_000 });
    await tab.getByText(/reconnected at/).first().waitFor({ timeout: 10_000 });
    await shot('bad-link-tunnel-rebuilt');
  });
});
