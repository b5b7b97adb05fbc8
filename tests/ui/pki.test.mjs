// The PKI dialog against the sandbox's PKI system, from a workstation that
// has never signed in to it: the Jobs page's card offers the key set-up, a
// wrong password is refused inside the dialog, the right one makes and
// installs a key, the password field is empty after each try, and the card
// then shows the system ready. Screenshots are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, unlink, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { openChromium, sandboxCredentials, sandboxVantrel, screenshots, signedInTab } from './harness.mjs';

describe('the PKI dialog against the sandbox', { timeout: 240_000 }, () => {
  let vantrel;
  let home;
  let credentials;
  let chromium;

  before(async () => {
    credentials = await sandboxCredentials();
    // Never signed in to SandPBS: no key, no settings entry.
    const neverSignedIn = async ({ home: prepared }) => {
      await unlink(join(prepared, '.ssh/id_rsa_SandPBS')).catch(() => {});
      await unlink(join(prepared, '.ssh/id_rsa_SandPBS.pub')).catch(() => {});
      const userFile = join(prepared, '.Vantrel/user/user.json');
      const settings = JSON.parse(await readFile(userFile, 'utf8'));
      settings.pki_creds = {};
      await writeFile(userFile, JSON.stringify(settings, null, 1));
    };
    vantrel = await sandboxVantrel({ name: 'pki', prepare: neverSignedIn, unset: ['DISPLAY', 'WAYLAND_DISPLAY'] });
    home = vantrel.home;
    chromium = await openChromium();
  });
  after(async () => {
    await chromium?.close();
    vantrel?.kill();
    await vantrel?.remove();
  });

  test('generate and install a key from the card, then the card shows the system ready', async () => {
    const tab = await signedInTab(chromium, await vantrel.firstUrl());
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    const { shot } = await screenshots(tab);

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

    const creds = await tab.evaluate(async () => (await (await signedFetch('/auth/pki/creds')).json()).results);
    assert.deepEqual(creds.SandPBS, { username: credentials.pki_user, private_key: join(home, '.ssh/id_rsa_SandPBS') });
    assert.equal(vantrel.output().includes(credentials.pki_password), false);
  });
});
