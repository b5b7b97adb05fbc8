// The PKI dialog against the sandbox's PKI system, from a workstation that
// has never signed in to it: the Jobs page's card offers the key set-up, a
// wrong password is refused inside the dialog, the right one makes and
// installs a key, the password field is empty after each try, and the card
// then shows the system ready. Screenshots are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, unlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { exportsOf, openChromium, spawnVantrel, until, within } from './harness.mjs';

const run = promisify(execFile);
const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SANDBOX = process.env.VANTREL_SANDBOX_DIR ?? '/tmp/vantrel-sandbox';
const SHOTS = process.env.VANTREL_SCREENSHOTS ?? join(tmpdir(), 'vantrel-ui-screenshots');

describe('the PKI dialog against the sandbox', { timeout: 240_000 }, () => {
  let dir;
  let home;
  let child;
  let output = '';
  let opened;
  let credentials;
  let chromium;

  before(async () => {
    credentials = JSON.parse(await readFile(join(SANDBOX, 'credentials.json'), 'utf8'));
    dir = await mkdtemp(join(tmpdir(), 'vantrel-pki-ui-'));
    home = join(dir, 'home');
    await mkdir(home);
    const prepared = await run(join(REPO, 'sandbox/prepare-home'), [home]);
    // Never signed in to SandPBS: no key, no settings entry.
    await unlink(join(home, '.ssh/id_rsa_SandPBS')).catch(() => {});
    await unlink(join(home, '.ssh/id_rsa_SandPBS.pub')).catch(() => {});
    const userFile = join(home, '.Vantrel/user/user.json');
    const settings = JSON.parse(await readFile(userFile, 'utf8'));
    settings.pki_creds = {};
    await writeFile(userFile, JSON.stringify(settings, null, 1));
    opened = join(dir, 'opened-urls');
    const browser = join(dir, 'record-url');
    await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    await chmod(browser, 0o755);
    const env = { ...process.env, ...exportsOf(prepared.stdout), BROWSER: browser,
      LOCPATH: join(SANDBOX, 'locale'), LANG: 'en_US.UTF-8' };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY']) delete env[name];
    child = spawnVantrel(env);
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    await mkdir(SHOTS, { recursive: true });
    chromium = await openChromium();
  });
  after(async () => {
    await chromium?.close();
    child?.kill('SIGKILL');
    await rm(dir, { recursive: true, force: true });
  });

  test('generate and install a key from the card, then the card shows the system ready', async () => {
    const first = await until(`the first tab (${output})`,
      async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean)[0], 30_000);
    const tab = await chromium.context.newPage();
    await tab.setViewportSize({ width: 1280, height: 800 });
    await tab.goto(first);
    await tab.locator('body[data-ws="open"]').waitFor();
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    const shot = (name) => tab.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });

    const card = tab.getByRole('region', { name: 'Systems' }).getByRole('article', { name: 'System SandPBS' });
    await card.getByText('key not set up', { exact: true }).waitFor({ timeout: 30_000 });
    await card.getByRole('button', { name: 'Set up key' }).click();
    const dialog = tab.getByRole('dialog', { name: 'Key sign-in: SandPBS' });
    await dialog.waitFor();
    await dialog.getByLabel('User on the system').fill(credentials.pki_user);
    const password = dialog.getByLabel('Password on SandPBS');

    // A wrong password: refused inside the dialog, the field emptied.
    await password.fill(`${credentials.pki_password}-wrong`);
    await dialog.getByRole('button', { name: 'Set up key' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'SandPBS did not accept this user name and password.' })
      .waitFor({ timeout: 60_000 });
    assert.equal(await password.inputValue(), '');
    await shot('pki-dialog-refused');

    // The key-file choice shows its own field.
    await dialog.getByLabel('Use a key file I have').check();
    assert.equal(await password.isHidden(), true);
    await dialog.getByLabel('Private key file').waitFor();
    await dialog.getByLabel('Make a new key with my password').check();

    await password.fill(credentials.pki_password);
    await shot('pki-dialog');
    await dialog.getByRole('button', { name: 'Set up key' }).click();
    assert.equal(await password.inputValue(), '');
    await dialog.waitFor({ state: 'detached', timeout: 60_000 });
    await card.getByText('ready', { exact: true }).waitFor({ timeout: 30_000 });
    assert.equal(await card.getByRole('button', { name: 'Set up key' }).count(), 0);
    await shot('pki-card-ready');

    const creds = await tab.evaluate(async () => (await (await fetch('/auth/pki/creds')).json()).results);
    assert.deepEqual(creds.SandPBS, { username: credentials.pki_user, private_key: join(home, '.ssh/id_rsa_SandPBS') });
    assert.equal(output.includes(credentials.pki_password), false);
  });
});
