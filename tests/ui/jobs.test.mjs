// The Jobs page as a user drives it against the sandbox site: sign in with
// password and YubiKey passcode, launch Jupyter on SandSlurm from the form,
// watch the launch steps reach "Open", and delete the job. Screenshots at
// 1280x800 and on a narrow window are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { VANTREL_BIN, openChromium, within } from './harness.mjs';

const run = promisify(execFile);
const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SANDBOX = process.env.VANTREL_SANDBOX_DIR ?? '/tmp/vantrel-sandbox';
const SHOTS = process.env.VANTREL_SCREENSHOTS ?? join(tmpdir(), 'vantrel-ui-screenshots');

// The exports that sandbox/prepare-home prints, as an environment.
function exportsOf(text) {
  const env = {};
  for (const line of text.split('\n')) {
    const match = /^export (\w+)='(.*)'$/.exec(line);
    if (match) env[match[1]] = match[2];
  }
  return env;
}

describe('the Jobs page against the sandbox', { timeout: 420_000 }, () => {
  let dir;
  let child;
  let output = '';
  let opened;
  let credentials;

  before(async () => {
    credentials = JSON.parse(await readFile(join(SANDBOX, 'credentials.json'), 'utf8'));
    dir = await mkdtemp(join(tmpdir(), 'vantrel-jobs-ui-'));
    const home = join(dir, 'home');
    await mkdir(home);
    const prepared = await run(join(REPO, 'sandbox/prepare-home'), [home]);
    opened = join(dir, 'opened-urls');
    const browser = join(dir, 'record-url');
    await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    await chmod(browser, 0o755);
    const env = { ...process.env, ...exportsOf(prepared.stdout), BROWSER: browser,
      LOCPATH: join(SANDBOX, 'locale'), LANG: 'en_US.UTF-8' };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'PBS_JOBID']) delete env[name];
    child = spawn(VANTREL_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
  });
  after(async () => {
    child?.kill('SIGKILL');
    await rm(dir, { recursive: true, force: true });
  });

  const openedUrls = async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean);

  test('sign in, launch Jupyter, follow it to Open, delete it', async () => {
    let first;
    await within((async () => { while (!(first = (await openedUrls())[0])) await sleep(100); })(), 30_000,
      `the first tab (${output})`);
    await mkdir(SHOTS, { recursive: true });
    const chromium = await openChromium();
    try {
      const tab = await chromium.context.newPage();
      await tab.setViewportSize({ width: 1280, height: 800 });
      await tab.goto(first);
      await tab.locator('body[data-ws="open"]').waitFor();
      await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();

      const form = tab.getByRole('form', { name: 'Kerberos sign-in' });
      await form.waitFor();
      const passcode = (await run(credentials.passcode_command)).stdout.trim();
      await form.getByLabel('User').fill(credentials.remote_user);
      await form.getByLabel('Password').fill(credentials.kerberos_password);
      await form.getByLabel('YubiKey passcode').fill(passcode);
      await form.getByRole('button', { name: 'Sign in' }).click();
      await tab.getByText(`Signed in as ${credentials.remote_user}`).waitFor({ timeout: 30_000 });
      await form.waitFor({ state: 'hidden' });

      const launch = tab.getByRole('form', { name: 'Launch an application' });
      await launch.getByLabel('System', { exact: true }).selectOption('SandSlurm');
      await launch.getByLabel('Application', { exact: true }).selectOption('jupyter');
      await launch.getByLabel('Node type', { exact: true }).selectOption('cpu');
      assert.deepEqual(await launch.getByLabel('Queue', { exact: true }).locator('option').allTextContents(),
        ['', 'standard', 'debug', 'gpu']);
      await tab.screenshot({ path: join(SHOTS, 'jobs-launch-form.png'), fullPage: true });
      await launch.getByRole('button', { name: 'Launch' }).click();
      await launch.getByText('Submitted.').waitFor({ timeout: 120_000 });

      const job = tab.locator('article.job').first();
      await job.waitFor();
      await job.locator('.steps li.current', { hasText: 'Open' }).waitFor({ timeout: 240_000 });
      await job.getByRole('button', { name: 'Open' }).waitFor();
      await tab.screenshot({ path: join(SHOTS, 'jobs-open.png'), fullPage: true });
      await tab.setViewportSize({ width: 420, height: 900 });
      await tab.screenshot({ path: join(SHOTS, 'jobs-open-narrow.png'), fullPage: true });
      await tab.setViewportSize({ width: 1280, height: 800 });

      // The application's tab was opened through Vantrel's private page.
      const appTabs = (await openedUrls()).slice(1);
      assert.equal(appTabs.length, 1, appTabs.join('\n'));
      assert.match(appTabs[0], /^file:\/\//);

      tab.once('dialog', (dialog) => dialog.accept());
      await job.getByRole('button', { name: 'Delete' }).click();
      await tab.getByText('No jobs yet.').waitFor({ timeout: 60_000 });
      await tab.screenshot({ path: join(SHOTS, 'jobs-deleted.png'), fullPage: true });
    } finally {
      await chromium.close();
    }
  });
});
