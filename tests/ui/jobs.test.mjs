// The Jobs page as a user drives it against the sandbox site, by keyboard
// where a person would: values the page refuses and a refusal of the route,
// sign-in through the dialog, a keyboard-only launch of Jupyter on
// SandSlurm followed through its steps to "Open", Open giving a second tab
// on Jupyter's tree (the page opens it, not Vantrel), stopping and adding the plugin (and the route's
// "already running" refusal), a terminal through a recording TERMINAL,
// deleting with the confirmation, and the banner of a tab that outlived its
// Vantrel. Screenshots at 1280x800 and on a narrow window are saved for a
// person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { SANDBOX, SHOTS, cancelLeftJobs, carriesVantrelToken, openChromium, run, sandboxCredentials, sandboxVantrel, screenshots, signedInTab,
  until } from './harness.mjs';

describe('the Jobs page against the sandbox', { timeout: 460_000 }, () => {
  let vantrel;
  let env;
  let terminalCalls;
  let credentials;
  let chromium;

  before(async () => {
    credentials = await sandboxCredentials();
    vantrel = await sandboxVantrel({ name: 'jobs', prepare: async ({ dir, env: prepared }) => {
      // The terminal Vantrel starts records its arguments, one per line.
      const terminal = join(dir, 'record-terminal');
      terminalCalls = `${terminal}.calls`;
      await writeFile(terminal, '#!/bin/sh\nfor a in "$@"; do printf \'%s\\n\' "$a" >> "$0.calls"; done\n');
      await chmod(terminal, 0o755);
      prepared.TERMINAL = terminal;
    } });
    env = vantrel.env;
    chromium = await openChromium();
  });
  after(async () => {
    await chromium?.close();
    vantrel?.kill();
    if (vantrel) await cancelLeftJobs(vantrel.home);
    await vantrel?.remove();
  });

  test('sign in, launch by keyboard, follow, open, stop, add, terminal, delete, restart', async () => {
    const tab = await signedInTab(chromium, await vantrel.firstUrl());
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    const { shot, narrowShot } = await screenshots(tab);
    const { openedUrls } = vantrel;

    // Every active system has its card; Kerberos ones are not checked
    // before a sign-in, the key systems are judged by their keys.
    const systems = tab.getByRole('region', { name: 'Systems' });
    for (const name of ['SandSlurm', 'SandLSF', 'SandPBS', 'SandCloud']) {
      await systems.getByRole('article', { name: `System ${name}` }).waitFor();
    }
    // The prepared home holds the PKI key of SandPBS and the gateway key of
    // SandCloud.
    for (const name of ['SandPBS', 'SandCloud']) {
      await systems.getByRole('article', { name: `System ${name}` }).getByText('ready', { exact: true }).waitFor();
    }

    // Refused in the page: nothing is sent, the field is marked.
    const launch = tab.getByRole('form', { name: 'Launch an application' });
    const hours = launch.getByLabel('Hours', { exact: true });
    await launch.getByLabel('System', { exact: true }).selectOption('SandSlurm');
    await launch.getByLabel('Application', { exact: true }).selectOption('jupyter');
    await hours.fill('0');
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.getByText('Hours must be a whole number of at least 1.').waitFor();
    assert.equal(await hours.getAttribute('aria-invalid'), 'true');
    await launch.getByLabel('Queue', { exact: true }).selectOption('debug');
    await hours.fill('3');
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.getByText('Queue debug allows at most 1 hours.').waitFor();
    // Refused by the route: no Kerberos user is known yet.
    await launch.getByLabel('Queue', { exact: true }).selectOption('');
    await hours.fill('1');
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.getByText('Sign in first: no user is known for SandSlurm.').waitFor({ timeout: 30_000 });
    await shot('jobs-refused');

    // The smart-card dialog, by keyboard: a wrong PIN is refused with
    // Kerberos's text inside the dialog (not taken for a lost session), and
    // Escape closes it, handing the focus back.
    await tab.getByRole('button', { name: 'Sign in with smart card' }).focus();
    await tab.keyboard.press('Enter');
    const card = tab.getByRole('dialog', { name: 'Smart-card sign-in' });
    await tab.keyboard.type(credentials.remote_user);
    await tab.keyboard.press('Tab');
    await tab.keyboard.type(credentials.card_pin === '111111' ? '222222' : '111111');
    await tab.keyboard.press('Enter');
    await card.getByRole('alert').filter({ hasText: 'Invalid credentials' }).waitFor({ timeout: 30_000 });
    assert.equal(await tab.locator('#banners .banner').count(), 0);
    await tab.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    assert.equal(await tab.evaluate(() => document.activeElement.textContent), 'Sign in with smart card');

    // Sign in through the password dialog.
    await tab.getByRole('button', { name: 'Sign in with password and YubiKey' }).click();
    const dialog = tab.getByRole('dialog', { name: 'Kerberos sign-in' });
    await dialog.getByLabel('User').fill(credentials.remote_user);
    await dialog.getByLabel('Password').fill(credentials.kerberos_password);
    await dialog.getByLabel('YubiKey passcode').fill((await run(credentials.passcode_command)).stdout.trim());
    await shot('jobs-sign-in-dialog');
    await narrowShot('jobs-sign-in-dialog');
    await dialog.getByLabel('YubiKey passcode').press('Enter');
    await tab.getByText(`Signed in as ${credentials.remote_user}`).waitFor({ timeout: 30_000 });
    await dialog.waitFor({ state: 'detached' });
    // The ticket's owner and end come from /validate-ticket: the sandbox's
    // ticket has both, so the page counts down to that end.
    const ticket = await tab.evaluate(async () => (await (await signedFetch('/validate-ticket')).json()).results);
    assert.match(ticket.expires ?? '', /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/, JSON.stringify(ticket));
    assert.ok(Date.parse(ticket.expires) > Date.now(), JSON.stringify(ticket));
    assert.match(ticket.principal ?? '', new RegExp(`^${credentials.remote_user}@`), JSON.stringify(ticket));
    const countdown = tab.locator('.ticket-countdown');
    await countdown.filter({ hasText: /^Ticket valid until \d\d:\d\d \(\d+ (h \d\d )?min left\)\.$/ }).waitFor();
    await tab.getByText(`Signed in as ${ticket.principal}.`).waitFor();

    // A keyboard-only launch: Tab from the system through the form, type
    // into each field, Enter submits.
    await launch.getByLabel('System', { exact: true }).focus();
    const focused = () => tab.evaluate(() => document.activeElement.getAttribute('aria-label'));
    const order = [];
    for (let i = 0; i < 6; i += 1) {
      order.push(await focused());
      if (order.at(-1) === 'Node type') await tab.keyboard.type('cpu');
      if (order.at(-1) === 'Hours') await tab.keyboard.press('Control+A').then(() => tab.keyboard.type('1'));
      await tab.keyboard.press('Tab');
    }
    assert.deepEqual(order, ['System', 'Application', 'Node type', 'Nodes', 'Hours', 'Queue']);
    assert.equal(await launch.getByLabel('Node type', { exact: true }).inputValue(), 'cpu');
    assert.equal(await focused(), 'Account');
    // With the job id in /submit-job's answer the job's row is there at
    // once, drawn from the answer before any reading of the jobs cache.
    await tab.evaluate(() => {
      const known = new Set([...document.querySelectorAll('article.job[data-key]')].map((card) => card.dataset.key));
      window.firstNewJob = null;
      new MutationObserver(() => {
        const card = [...document.querySelectorAll('article.job[data-key]')].find((c) => !known.has(c.dataset.key));
        if (card && !window.firstNewJob) window.firstNewJob = { job: card.dataset.job, submitted: card.dataset.submitted === 'true' };
      }).observe(document.querySelector('.jobs'), { childList: true, subtree: true });
    });
    const submitAnswer = tab.waitForResponse((response) => response.url().endsWith('/submit-job'), { timeout: 120_000 });
    await tab.keyboard.press('Enter');
    const submittedId = (await (await submitAnswer).json()).job_id;
    await launch.getByText('Submitted.').waitFor({ timeout: 120_000 });
    if (submittedId) {
      assert.deepEqual(await tab.evaluate(() => window.firstNewJob), { job: submittedId, submitted: true });
      await launch.getByText(`Job ${submittedId} on SandSlurm is in the jobs list below.`).waitFor();
    }

    // The steps only move forward and end at Open.
    const job = tab.locator('article.job').first();
    await job.waitFor({ timeout: 60_000 });
    const seen = [];
    await until('the Open step', async () => {
      const step = await job.locator('.steps li[aria-current="step"]').textContent().catch(() => null);
      if (step && seen.at(-1) !== step) seen.push(step);
      return step === 'Open';
    }, 240_000);
    const STEPS = ['Queued', 'Running', 'Node reachable', 'App starting', 'Open'];
    assert.deepEqual(seen, [...seen].sort((a, b) => STEPS.indexOf(a) - STEPS.indexOf(b)), seen.join(' → '));
    assert.ok(seen.length >= 2, seen.join(' → '));
    await job.locator('.countdown').filter({ hasText: /Time left: \d+ min/ }).waitFor({ timeout: 60_000 });
    // After the sign-in the reports are in; the usage report's rows read as text, never as "[object …]".
    const slurmCard = tab.getByRole('region', { name: 'Systems' }).getByRole('article', { name: 'System SandSlurm' });
    await slurmCard.getByText(/Hours left:/).waitFor({ timeout: 30_000 });
    assert.doesNotMatch(await slurmCard.innerText(), /\[object|,\s*,|^\s*,/m);
    await shot('jobs-open');
    await narrowShot('jobs-open');

    // The Open button opens the application in this browser, on the click:
    // a second tab that goes through Vantrel to Jupyter's tree, with the
    // password. Vantrel opens no tab of its own for it.
    const tabsBefore = (await openedUrls()).length;
    // What reaches Jupyter (and through the tunnel, whoever listens on the
    // node's port) never carries Vantrel's token.
    const toApplication = [];
    const recordApplicationRequest = (request) => {
      const address = new URL(request.url());
      if (address.hostname === '127.0.0.1' && !['6001', '6002'].includes(address.port)) toApplication.push(request);
    };
    chromium.context.on('request', recordApplicationRequest);
    const [appTab] = await Promise.all([chromium.context.waitForEvent('page', { timeout: 30_000 }),
      job.getByRole('button', { name: /^Open jupyter/ }).click()]);
    await appTab.waitForURL((address) => address.port !== '6001' && address.protocol === 'http:', { timeout: 60_000 });
    await appTab.waitForLoadState('load');
    const landed = new URL(appTab.url());
    assert.equal(landed.hostname, '127.0.0.1');
    assert.equal(landed.pathname, '/tree', appTab.url());
    await appTab.waitForFunction(() => /Jupyter|Home/.test(document.title) && !document.querySelector(
      'input[type=password]'), null, { timeout: 30_000 });
    await appTab.screenshot({ path: join(SHOTS, 'jobs-open-application-tab.png') });
    await appTab.close();
    chromium.context.off('request', recordApplicationRequest);
    assert.ok(toApplication.length > 0, 'no request reached Jupyter');
    const token = await vantrel.token();
    for (const request of toApplication) {
      assert.ok(!carriesVantrelToken(await request.allHeaders(), token), request.url());
    }
    assert.equal((await openedUrls()).length, tabsBefore);
    const url = await job.locator('a.app-url').first().getAttribute('href');
    const second = await chromium.context.newPage();
    const answer = await second.goto(url);
    assert.ok(answer.ok(), `${url}: ${answer.status()}`);
    // Jupyter's own page: its tree, since the tab Open gave signed this
    // browser in to it (without that, its sign-in page).
    await second.waitForFunction(() => /Jupyter|Home Page/.test(document.title), null, { timeout: 30_000 });
    await second.close();

    // Stop the plugin (confirmed), and its application is marked stopped.
    await job.getByRole('button', { name: 'Stop Jupyter Notebook' }).click();
    await tab.getByRole('dialog', { name: 'Stop plugin' }).getByRole('button', { name: 'Stop' }).click();
    await job.locator('li.app', { hasText: 'stopped' }).waitFor({ timeout: 60_000 });
    await job.getByText(/Plugins: – /).waitFor();

    // Add it again through the dialog; adding it a second time is refused
    // with the route's text, and Escape closes the dialog.
    await job.getByRole('button', { name: 'Add plugin' }).click();
    let add = tab.getByRole('dialog', { name: /Add a plugin/ });
    await add.getByLabel('Plugin', { exact: true }).selectOption('jupyter');
    await add.getByRole('button', { name: 'Add' }).click();
    await add.waitFor({ state: 'detached' });
    await job.locator('li.app a.app-url').nth(0).waitFor({ timeout: 120_000 });
    await job.getByRole('button', { name: /^Open jupyter/ }).waitFor({ timeout: 180_000 });
    await job.getByRole('button', { name: 'Add plugin' }).click();
    add = tab.getByRole('dialog', { name: /Add a plugin/ });
    await add.getByLabel('Plugin', { exact: true }).selectOption('jupyter');
    await add.getByRole('button', { name: 'Add' }).click();
    await add.getByText(/is already running/).waitFor({ timeout: 30_000 });
    await shot('jobs-add-refused');
    await tab.keyboard.press('Escape');
    await add.waitFor({ state: 'detached' });
    assert.equal(await tab.evaluate(() => document.activeElement.textContent), 'Add plugin');

    // Terminal: one window, on the job's node. The recorded command, run
    // with `hostname` in place of the interactive shell, reaches that node.
    const node = (await job.locator('.facts-line').first().textContent()).match(/Nodes: (\S+?) ·/)[1];
    await job.getByRole('button', { name: 'Terminal' }).click();
    const calls = await until('the terminal', async () => readFile(terminalCalls, 'utf8').catch(() => ''), 30_000);
    const words = calls.trim().split('\n');
    assert.equal(words[0], '-e', calls);
    assert.match(words.at(-1), new RegExp(`^bash -c 'ssh .* ${node}'$`), calls);
    const argv = words.slice(1);
    argv[argv.length - 1] = argv.at(-1).replace(/'$/, " hostname'");
    const ssh = argv.findIndex((word) => /\/ssh$/.test(word));
    argv.splice(ssh + 1, 0, '-o', 'StrictHostKeyChecking=accept-new');
    const reached = await run(argv[0], argv.slice(1), { env, timeout: 30_000 });
    assert.equal(reached.stdout.trim(), node, reached.stderr);

    // The scheduler ends the job: the page offers to launch it again, and
    // that fills the form with the same settings.
    const firstId = await job.getAttribute('data-job');
    await run('scancel', [firstId], { env: { ...process.env, SLURM_CONF: join(SANDBOX, 'slurm/etc/slurm.conf') },
      timeout: 20_000 });
    const again = tab.getByRole('article', { name: `Ended job ${firstId} on SandSlurm` })
      .getByRole('button', { name: 'Launch again with the same settings' });
    await until('the ended job', async () => {
      // Vantrel reads the scheduler once a minute; ask it now.
      await tab.evaluate(() => signedFetch('/update-cache', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: '{}' }));
      return again.isVisible();
    }, 60_000);
    await launch.getByLabel('Application', { exact: true }).selectOption('desktop');
    await again.click();
    await launch.getByText('Settings of the finished job filled in').waitFor();
    assert.equal(await launch.getByLabel('System', { exact: true }).inputValue(), 'SandSlurm');
    assert.equal(await launch.getByLabel('Application', { exact: true }).inputValue(), 'jupyter');
    assert.equal(await launch.getByLabel('Node type', { exact: true }).inputValue(), 'cpu');
    assert.equal(await hours.inputValue(), '1');
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.getByText('Submitted.').waitFor({ timeout: 120_000 });
    const relaunched = tab.locator('article.job[data-key]');
    await relaunched.waitFor({ timeout: 60_000 });
    assert.notEqual(await relaunched.getAttribute('data-job'), firstId);

    // Delete: Cancel keeps the job, the confirmation deletes it.
    await relaunched.getByRole('button', { name: 'Delete' }).click();
    await tab.getByRole('dialog', { name: 'Delete job' }).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await relaunched.count(), 1);
    await relaunched.getByRole('button', { name: 'Delete' }).click();
    await shot('jobs-delete-confirm');
    await tab.getByRole('dialog', { name: 'Delete job' }).getByRole('button', { name: 'Delete job' }).click();
    await relaunched.waitFor({ state: 'detached', timeout: 60_000 });
    await shot('jobs-deleted');

    // Vantrel dies and starts again: the old tab says so instead of
    // failing quietly.
    const tabsOfFirstStart = (await openedUrls()).length;
    vantrel.kill();
    await vantrel.child.exited;
    vantrel.start();
    await until('the new start\'s tab', async () => (await openedUrls()).length > tabsOfFirstStart, 30_000);
    const banner = tab.getByRole('alert').filter({ hasText: 'Vantrel restarted: this page belongs to the Vantrel that stopped' });
    await banner.waitFor({ timeout: 30_000 });
    await shot('jobs-restarted');
    await narrowShot('jobs-restarted');
  });
});
