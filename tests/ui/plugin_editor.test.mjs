// The plugin editor as a user drives it against the sandbox site: the rules
// shown next to the fields while typing, the route's refusal of a name it
// already rules out, an icon upload with its preview, the live preview of
// the launch form, saving a small web server plugin, finding it in the Jobs
// page's launch form and launching it on SandSlurm until its page answers
// through the tunnel, then deleting the plugin after the confirmation.
// Screenshots at 1280x800 and on a narrow window are saved for a person to
// look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { cancelLeftJobs, openChromium, run, sandboxCredentials, sandboxVantrel, screenshots, signedInTab, until }
  from './harness.mjs';

// A plain RGB PNG of the given size, made here so the upload is a real image.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x += 1) row.set([30 + (x % 200), 90, 160 + (y % 90)], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

describe('the plugin editor against the sandbox', { timeout: 460_000 }, () => {
  let vantrel;
  let dir;
  let credentials;
  let chromium;

  before(async () => {
    credentials = await sandboxCredentials();
    vantrel = await sandboxVantrel({ name: 'editor' });
    ({ dir } = vantrel);
    await writeFile(join(dir, 'icon.png'), png(300, 150));
    await writeFile(join(dir, 'not-an-image.png'), 'hello, not a picture');
    chromium = await openChromium();
  });
  after(async () => {
    await chromium?.close();
    vantrel?.kill();
    if (!vantrel) return;
    await cancelLeftJobs(vantrel.home);
    await vantrel.remove();
  });

  test('write a web server plugin, save it, launch it on SandSlurm, delete it', async () => {
    const tab = await signedInTab(chromium, await vantrel.firstUrl());
    await tab.locator('#nav').getByRole('link', { name: 'Plugin editor' }).click();
    const { shot, narrowShot } = await screenshots(tab);
    const form = tab.getByRole('form', { name: 'Plugin' });
    await tab.getByRole('heading', { name: 'Launch form preview' }).waitFor();
    await tab.getByLabel('Start from').locator('option', { hasText: 'jupyter.json' }).waitFor({ state: 'attached' });
    await form.getByText('SandSlurm', { exact: true }).waitFor();

    // The rules show next to their fields while typing.
    const fileName = form.getByLabel('File name');
    const messageOf = async (input) => tab.locator(`#${await input.getAttribute('aria-describedby')}`).textContent();
    await fileName.fill('../web.json');
    assert.match(await messageOf(fileName), /plain name/);
    assert.equal(await fileName.getAttribute('aria-invalid'), 'true');
    const port = form.getByLabel('Port');
    await port.fill('80');
    assert.equal(await messageOf(port), 'Port must be a whole number between 1024 and 56535');
    await form.getByLabel('Application name').fill('webserver');
    await form.getByRole('button', { name: 'Save plugin' }).click();
    await form.getByText('Fix the marked fields first.').waitFor();
    await shot('plugin-editor-invalid');

    // A valid plugin, by keyboard where a person would type.
    await fileName.fill('web_files.json');
    assert.equal(await messageOf(fileName), '');
    await form.getByLabel('Title').fill('Web files');
    await form.getByLabel('Description').fill('A small web server on the job\'s node.\nServes a folder over HTTP.');
    await port.fill('${FREE_PORT}');
    assert.equal(await messageOf(port), '');
    await form.getByLabel('Command', { exact: true }).fill('cd /tmp; python3 -m http.server ${FREE_PORT} ${dir}');
    await form.getByRole('button', { name: 'Add parameter' }).click();
    assert.equal(await tab.evaluate(() => document.activeElement.id),
      await form.getByLabel('Parameter name').getAttribute('id'));
    await tab.keyboard.type('dir');
    await form.getByLabel('Option before the value').fill('--directory');
    await form.getByLabel('Label in the launch form').fill('Folder to serve');
    const slurm = form.getByRole('listitem').filter({ hasText: 'SandSlurm' });
    await slurm.getByLabel('SandSlurm').check();

    // The icon: a picture that is not one is refused with the route's text;
    // a real one is shrunk and shown.
    const iconInput = form.getByLabel('Icon');
    await iconInput.setInputFiles(join(dir, 'not-an-image.png'));
    await form.getByText(/Unable to convert image: the file is not an image/).waitFor();
    await iconInput.setInputFiles(join(dir, 'icon.png'));
    await form.getByText('icon.png converted.').waitFor();
    const iconSrc = await form.getByRole('img', { name: 'Icon preview' }).getAttribute('src');
    assert.match(iconSrc, /^data:image\/png;base64,/);
    const iconSize = await tab.evaluate(async (src) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    }, iconSrc);
    assert.deepEqual(iconSize, [128, 64]);

    // The preview is the launch form the plugin will make.
    const preview = tab.getByRole('complementary', { name: 'Launch form preview' });
    await preview.getByText('Web files', { exact: true }).waitFor();
    await preview.getByRole('group', { name: 'webserver' }).getByLabel('Folder to serve').waitFor();
    await shot('plugin-editor-filled');
    await narrowShot('plugin-editor-filled');

    await form.getByRole('button', { name: 'Save plugin' }).click();
    await form.getByText('Saved web_files.json.').waitFor();
    const saved = JSON.parse(await readFile(join(dir, 'home/.Vantrel/plugins/web_files.json'), 'utf8'));
    assert.deepEqual(saved.applications.webserver.params, { dir: { arg: '--directory', type: 'string',
      label: 'Folder to serve' } });
    assert.deepEqual(saved.description, ['A small web server on the job\'s node.', 'Serves a folder over HTTP.']);

    // It is in the Jobs page's launch form: launch it on SandSlurm after a
    // Kerberos sign-in.
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    const launch = tab.getByRole('form', { name: 'Launch an application' });
    await launch.getByLabel('Application', { exact: true }).selectOption({ label: 'Web files' });
    await launch.getByLabel('System', { exact: true }).selectOption('SandSlurm');
    await launch.getByLabel('Folder to serve').fill('/tmp');
    await tab.getByRole('button', { name: 'Sign in with password and YubiKey' }).click();
    const dialog = tab.getByRole('dialog', { name: 'Kerberos sign-in' });
    await dialog.getByLabel('User').fill(credentials.remote_user);
    await dialog.getByLabel('Password').fill(credentials.kerberos_password);
    await dialog.getByLabel('YubiKey passcode').fill((await run(credentials.passcode_command)).stdout.trim());
    await dialog.getByLabel('YubiKey passcode').press('Enter');
    await tab.getByText(`Signed in as ${credentials.remote_user}`).waitFor({ timeout: 30_000 });
    await launch.getByLabel('Node type', { exact: true }).selectOption('cpu');
    await launch.getByLabel('Hours', { exact: true }).fill('1');
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.getByText('Submitted.').waitFor({ timeout: 120_000 });
    const job = tab.locator('article.job').first();
    await job.waitFor({ timeout: 60_000 });
    await until('the Open step', async () =>
      (await job.locator('.steps li[aria-current="step"]').textContent().catch(() => null)) === 'Open', 240_000)
      .catch(async (error) => {
        await shot('plugin-editor-launch-failed');
        throw new Error(`${error.message}; the job reads: ${await job.innerText().catch(() => '(gone)')}`);
      });
    const url = await job.locator('a.app-url').first().getAttribute('href');
    const page = await chromium.context.newPage();
    const answer = await page.goto(url);
    assert.ok(answer.ok(), `${url}: ${answer.status()}`);
    assert.match(await page.content(), /Directory listing for \//);
    await page.close();
    await shot('plugin-editor-launched');

    // Delete the job, then the plugin: Cancel keeps it, the confirmation deletes it.
    await job.getByRole('button', { name: 'Delete' }).click();
    await tab.getByRole('dialog', { name: 'Delete job' }).getByRole('button', { name: 'Delete job' }).click();
    await job.waitFor({ state: 'detached', timeout: 60_000 });
    await tab.locator('#nav').getByRole('link', { name: 'Plugin editor' }).click();
    const pick = tab.getByLabel('Start from');
    await pick.locator('option', { hasText: 'web_files.json' }).waitFor({ state: 'attached' });
    await pick.selectOption('web_files');
    assert.equal(await form.getByLabel('Title').inputValue(), 'Web files');
    assert.equal(await form.getByLabel('Port').inputValue(), '${FREE_PORT}');
    await form.getByRole('button', { name: 'Delete plugin' }).click();
    const confirm = tab.getByRole('dialog', { name: 'Delete plugin' });
    await shot('plugin-editor-delete-confirm');
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await readFile(join(dir, 'home/.Vantrel/plugins/web_files.json'));
    await form.getByRole('button', { name: 'Delete plugin' }).click();
    await confirm.getByRole('button', { name: 'Delete plugin' }).click();
    await form.getByText('Deleted web_files.json.').waitFor();
    await assert.rejects(readFile(join(dir, 'home/.Vantrel/plugins/web_files.json')));
    assert.equal(await pick.locator('option', { hasText: 'web_files.json' }).count(), 0);
  });
});
