// A new user adds their own cluster from the Settings page: a HOME with
// only the packaged catalogue and a ~/.ssh/config entry for SandSlurm's
// login host with a key it accepts. The form offers the entry, finds Slurm,
// its partitions and node types, the Jobs page launches Jupyter on the new
// system and opens the notebook, and the system is removed with a
// confirmation. Screenshots at 1280x800 and narrow.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { SHOTS, openChromium, run, sandboxVantrel, screenshots, signedInTab, until } from './harness.mjs';

const SLURM_LOGIN = '10.213.0.11';

describe('adding your own cluster', { timeout: 400_000 }, () => {
  let vantrel;
  let chromium;
  const jobIds = [];

  before(async () => {
    vantrel = await sandboxVantrel({ name: 'add-system', prepare: async ({ home }) => {
      await rm(join(home, '.Vantrel/systems/systems.json'));
      const key = join(home, '.ssh/id_rsa_SandPBS');
      await writeFile(join(home, '.ssh/config'), `Host sandslurm\n  HostName ${SLURM_LOGIN}\n  User sbxuser\n` +
        `  IdentityFile ${key}\n  IdentitiesOnly yes\nHost *.example.org\n  User nobody\n`, { mode: 0o600 });
    } });
    chromium = await openChromium();
  });
  after(async () => {
    await chromium?.close();
    vantrel?.kill();
    // Removing the system left its job to run out on the cluster, holding a
    // sandbox node: end it here.
    const ids = jobIds.filter((id) => /^\d+$/.test(id ?? ''));
    if (ids.length) {
      await run('scancel', ids, { env: { ...process.env, SLURM_CONF: '/tmp/vantrel-sandbox/slurm/etc/slurm.conf' } })
        .catch(() => {});
    }
    await vantrel?.remove();
  });

  test('add from the form, launch Jupyter on it, remove it', async () => {
    const tab = await signedInTab(chromium, await vantrel.firstUrl());
    const { shot, narrowShot } = await screenshots(tab);
    await tab.locator('#nav').getByRole('link', { name: 'Settings' }).click();
    const panel = tab.getByRole('region', { name: 'Add a system' });
    await panel.waitFor();
    // The ssh configuration's single hosts are offered; the wildcard is not.
    await until('the offered hosts', async () => (await panel.locator('#add-system-hosts option').count()) > 0, 15_000);
    assert.deepEqual(await panel.locator('#add-system-hosts option').evaluateAll((o) => o.map((x) => x.value)),
      ['sandslurm']);

    const form = panel.getByRole('form', { name: 'Add a system' });
    // Refused in the page first, then by Vantrel: a name that is not plain.
    await form.getByLabel('Host').fill('sandslurm');
    await form.getByLabel('User').fill('sbxuser');
    await form.getByLabel('Name').fill('My Cluster');
    await form.getByRole('button', { name: 'Add' }).click();
    await panel.getByRole('alert').filter({ hasText: 'is not a plain name' }).waitFor({ timeout: 30_000 });

    const started = Date.now();
    await form.getByLabel('Name').fill('MyCluster');
    await form.getByLabel('Name').press('Enter');
    const found = panel.locator('#add-system-feedback[data-state="done"]');
    await found.waitFor({ timeout: 120_000 });
    const seconds = (Date.now() - started) / 1000;
    console.log(`# add to ready in the browser: ${seconds.toFixed(1)} s`);
    const text = await found.textContent();
    assert.match(text, /^MyCluster is ready: Slurm, queues standard, debug, gpu, node types cpu, gpu/, text);
    await shot('settings-add-system');
    await narrowShot('settings-add-system');

    // It is among the systems, as one the user added.
    const systems = tab.getByRole('region', { name: 'Systems' });
    const row = systems.locator('li.system-switch', { hasText: 'MyCluster' });
    await row.getByText('your ssh key (added by you)').waitFor();
    await tab.setViewportSize({ width: 420, height: 900 });
    await systems.screenshot({ path: join(SHOTS, 'settings-systems-narrow.png') });
    await tab.setViewportSize({ width: 1280, height: 800 });

    // The Jobs page launches Jupyter on it and opens the notebook.
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    await tab.getByRole('article', { name: 'System MyCluster' }).getByText('ready', { exact: true }).waitFor();
    const launch = tab.getByRole('form', { name: 'Launch an application' });
    await launch.getByLabel('System', { exact: true }).selectOption('MyCluster');
    await launch.getByLabel('Application', { exact: true }).selectOption('jupyter');
    await launch.getByLabel('Node type', { exact: true }).selectOption('cpu');
    assert.deepEqual(await launch.getByLabel('Queue', { exact: true }).locator('option').evaluateAll(
      (o) => o.map((x) => x.value)), ['', 'standard', 'debug', 'gpu']);
    // Everything the probe found is there: nothing is shown as a placeholder or "null".
    assert.doesNotMatch(await launch.innerText(), /\bnull\b|undefined/);
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.getByText('Submitted.').waitFor({ timeout: 120_000 });
    const job = tab.locator('article.job').first();
    await job.waitFor({ timeout: 60_000 });
    jobIds.push(await job.getAttribute('data-job'));
    await until('the Open step', async () =>
      (await job.locator('.steps li[aria-current="step"]').textContent().catch(() => null)) === 'Open', 240_000)
      .catch(async (error) => {
        throw new Error(`${error.message}; the job reads: ${await job.innerText().catch(() => '?')}\n${vantrel.output().slice(-4000)}`);
      });
    const [appTab] = await Promise.all([chromium.context.waitForEvent('page', { timeout: 30_000 }),
      job.getByRole('button', { name: /^Open jupyter/ }).click()]);
    await appTab.waitForURL((address) => address.port !== '6001' && address.protocol === 'http:', { timeout: 60_000 });
    await appTab.waitForFunction(() => /Jupyter|Home/.test(document.title) && !document.querySelector(
      'input[type=password]'), null, { timeout: 30_000 });
    await appTab.screenshot({ path: join(SHOTS, 'add-system-notebook.png') });
    await appTab.close();
    await shot('add-system-jobs');

    // Removed with a confirmation: gone from Settings and from the Jobs page.
    await tab.locator('#nav').getByRole('link', { name: 'Settings' }).click();
    await systems.locator('li.system-switch', { hasText: 'MyCluster' }).getByRole('button', { name: 'Remove…' }).click();
    const confirm = tab.getByRole('dialog', { name: 'Remove MyCluster?' });
    await shot('settings-remove-system');
    await confirm.getByRole('button', { name: 'Remove MyCluster' }).click();
    await tab.getByText(/MyCluster is removed \(1 job forgotten\)\./).waitFor({ timeout: 30_000 });
    assert.equal(await systems.locator('li.system-switch', { hasText: 'MyCluster' }).count(), 0);
    const info = await vantrel.api('GET', '/get-systems-info');
    assert.ok(!JSON.parse(info.body).results.systems.MyCluster, info.body);
  });
});
