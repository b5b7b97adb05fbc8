// The Settings page as a user drives it against the sandbox site's home:
// a setting checked in the page, saved and still there after a reload; a
// system switched off that leaves the Jobs page; a gateway token saved
// owner-only; a kit folder without the tools refused with the route's
// message, and one with them taken; the PKI key button of a key system. Screenshots at 1280x800 and ~420 px wide
// are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, stat, symlink } from 'node:fs/promises';
import { join } from 'node:path';
import { openChromium, sandboxVantrel, screenshots, signedInTab, until } from './harness.mjs';

describe('the Settings page against the sandbox home', { timeout: 200_000 }, () => {
  let vantrel;
  let dir;
  let home;
  let chromium;
  const userFile = () => join(home, '.Vantrel/user/user.json');
  const readJson = async (file) => JSON.parse(await readFile(file, 'utf8'));

  before(async () => {
    vantrel = await sandboxVantrel({ name: 'settings', locale: false });
    ({ dir, home } = vantrel);
    chromium = await openChromium();
  });
  after(async () => {
    await chromium?.close();
    vantrel?.kill();
    await vantrel?.remove();
  });

  test('save a setting, switch a system off, check kit folders', async () => {
    const tab = await signedInTab(chromium, await vantrel.firstUrl());
    await tab.locator('#nav').getByRole('link', { name: 'Settings' }).click();
    const { shot } = await screenshots(tab);
    const general = tab.getByRole('region', { name: 'General' });
    const browserField = general.getByLabel('Web browser');
    const timeLimit = general.getByLabel('Remote command time limit (seconds)');
    await until('the settings', async () => (await timeLimit.inputValue()) !== '', 10_000);

    // Refused in the page: the field is marked and nothing is written.
    const before = await readFile(userFile(), 'utf8');
    await timeLimit.fill('soon');
    await general.getByText('Enter a whole number from 1 to 3600.').waitFor();
    assert.equal(await timeLimit.getAttribute('aria-invalid'), 'true');
    await general.getByRole('button', { name: 'Save settings' }).click();
    await general.getByText('Correct the marked settings first.').waitFor();
    assert.equal(await readFile(userFile(), 'utf8'), before);
    await shot('settings-invalid');

    // Saved by keyboard, with its feedback, and there after a reload.
    await timeLimit.fill('40');
    await browserField.fill('firefox');
    await general.getByLabel('Logging level').selectOption('DEBUG');
    await browserField.press('Enter');
    await general.getByText(/^Saved\./).waitFor();
    const saved = await readJson(userFile());
    assert.equal(saved.web_browser, 'firefox');
    assert.equal(saved.timeout_frequency, '40');
    assert.equal(saved.logging_level, 'DEBUG');
    await tab.reload();
    await until('the reloaded settings', async () => (await browserField.inputValue()) === 'firefox', 10_000);
    assert.equal(await timeLimit.inputValue(), '40');

    // A system switched off leaves the Jobs page.
    const systems = tab.getByRole('region', { name: 'Systems' });
    const lsf = systems.getByRole('switch', { name: 'SandLSF' });
    assert.equal(await lsf.isChecked(), true);
    await lsf.focus();
    await tab.keyboard.press('Space');
    await systems.getByText('SandLSF is off: it no longer appears on the Jobs page.').waitFor();
    assert.equal((await readJson(join(home, '.Vantrel/systems/systems.json'))).systems.SandLSF.active, false);
    // The key systems have their PKI button, and it opens the key dialog
    // of that system (this Vantrel ships the dialog: a page that says it
    // is not available is a fault here).
    const pki = systems.getByRole('button', { name: 'PKI key…' });
    assert.ok(await pki.count() >= 1);
    const pkiSystem = await pki.first().getAttribute('data-pki-system');
    assert.ok(pkiSystem, 'the PKI button names its system');
    await pki.first().click();
    const dialog = tab.getByRole('dialog', { name: `Key sign-in: ${pkiSystem}` });
    await dialog.waitFor({ timeout: 10_000 }).catch(async (error) => {
      throw new Error(`${error.message}\nfeedback: ${await tab.locator('#systems-feedback').textContent().catch(() => '')}`);
    });
    await dialog.getByLabel('User on the system').waitFor();
    await dialog.getByLabel(`Password on ${pkiSystem}`).waitFor();
    await tab.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // A gateway token saved from the page lands in its owner-only file
    // and is never shown again, only said to be there.
    const cloud = tab.getByRole('group', { name: 'SandCloud' });
    await cloud.getByLabel('Gateway token').fill('token-from-the-page');
    await cloud.getByRole('button', { name: 'Save token' }).click();
    await cloud.getByText('Token saved for SandCloud.').waitFor();
    await cloud.getByText(/Token: saved/).waitFor();
    assert.equal(await cloud.getByLabel('Gateway token').inputValue(), '');
    const tokenFile = join(home, '.Vantrel/.SandCloud-jwt');
    assert.equal(await readFile(tokenFile, 'utf8'), 'token-from-the-page');
    assert.equal((await stat(tokenFile)).mode & 0o777, 0o600);
    await shot('settings-wide');
    await tab.setViewportSize({ width: 420, height: 900 });
    await shot('settings-narrow');
    await tab.setViewportSize({ width: 1280, height: 800 });

    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    const cards = tab.getByRole('region', { name: 'Systems' });
    await cards.getByRole('article', { name: 'System SandSlurm' }).waitFor();
    assert.equal(await cards.getByRole('article', { name: 'System SandLSF' }).count(), 0);
    const systemChoice = tab.getByRole('form', { name: 'Launch an application' }).getByLabel('System', { exact: true });
    await until('the launch form', async () => (await systemChoice.locator('option').count()) > 1, 10_000);
    assert.ok(!(await systemChoice.locator('option').allTextContents()).some((text) => text.includes('SandLSF')));

    // Kit folders: one without the tools is refused with the route's
    // message, one holding them is taken.
    await tab.locator('#nav').getByRole('link', { name: 'Settings' }).click();
    const kits = tab.getByRole('region', { name: 'Your own tools' });
    const empty = join(dir, 'empty-kit');
    await mkdir(empty);
    const sshField = kits.getByLabel('Your ssh folder');
    await sshField.fill(empty);
    await kits.getByRole('button', { name: 'Check and use' }).first().click();
    await kits.getByText(`Invalid ssh dir provided ${empty}`).waitFor();
    await shot('settings-kit-refused');
    const good = join(dir, 'my-ssh');
    await mkdir(good);
    await symlink('/usr/bin/ssh', join(good, 'ssh'));
    await symlink('/usr/bin/scp', join(good, 'scp'));
    await sshField.fill(good);
    await sshField.press('Enter');
    await kits.getByText(`Found: Vantrel now uses the programs in ${good}.`).waitFor();
    assert.equal((await readJson(userFile())).ssh_dir, `${good}/`);
    await kits.getByRole('button', { name: 'Use the packaged tools' }).first().click();
    await kits.getByText('Vantrel uses the programs it finds itself again.').waitFor();
    assert.equal((await readJson(userFile())).ssh_dir, '');
  });
});
