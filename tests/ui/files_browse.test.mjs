// The File manager's panes browsing both sides against the sandbox, by
// keyboard where a person would: SandSlurm's folder of the copy tests'
// hostile names shown exactly, a hostile file picked into the copy form
// and copied into a workstation folder picked in the other pane (the bytes
// checked under the exact name), the last folder of each system opened
// again after a reload, a folder that cannot be read and one that has gone
// said in the pane. Screenshots at 1280x800 and on a narrow window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { SANDBOX, openChromium, run, sandboxCredentials, sandboxVantrel, screenshots, signInFromPage, signedInTab,
  until }
  from './harness.mjs';

const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

// As the copy tests name them: every character a shell acts on, a leading
// "-", non-ASCII and a line break.
const canary = `vfb_canary_${process.pid}`;
const hostile = `-x it's "q" $ $(touch ${canary}) \`touch ${canary}\`; touch ${canary} \u00e9\nz.txt`;
const content = 'line one\n\u00e9 $(x) `y`\n';

describe('the File manager browses both sides', { timeout: 240_000 }, () => {
  let vantrel;
  let credentials;
  let deployment;
  let chromium;
  let tab;
  let shot;
  let narrowShot;
  const folder = `vantrel-browse-${process.pid}`;

  const onSlurm = (command) => run('ssh', ['-o', 'BatchMode=yes', '-o', 'GSSAPIAuthentication=yes',
    '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
    '-o', `HostName=${deployment.HPC_DNS_CACHE_DICT['login1.sandslurm.sandbox']}`,
    `${credentials.remote_user}@login1.sandslurm.sandbox`, command], { env: vantrel.env, timeout: 30_000 });

  // Waits until `pane` shows the folder `path`; a failure says what it shows.
  const showing = (pane, path) => pane.locator('.browser-path').filter({ hasText: exactly(path) })
    .waitFor({ timeout: 30_000 })
    .catch(async (error) => { throw new Error(`${error.message}\npane: ${await pane.innerText()}`); });

  // The names a pane shows, exactly as Vantrel sent them.
  const shownNames = (pane) => pane.locator('li.browser-entry').evaluateAll((items) => items.map((li) => li.dataset.name));

  before(async () => {
    credentials = await sandboxCredentials();
    deployment = JSON.parse(await readFile(join(SANDBOX, 'deployment.json'), 'utf8'));
    vantrel = await sandboxVantrel({ name: 'browse', env: { VANTREL_DONT_SPEEDTEST: 'true' } });
    chromium = await openChromium();
    tab = await signedInTab(chromium, await vantrel.firstUrl());
    ({ shot, narrowShot } = await screenshots(tab));
    const signIn = await signInFromPage(tab);
    assert.match(signIn, /^200/, signIn);
    // As the Jobs page does next: Vantrel learns the user of each Kerberos system.
    assert.equal(await tab.evaluate(async () => (await signedFetch('/validate-ticket')).status), 200);
    await onSlurm(`mkdir -p ${quote(`${folder}/sub folder`)} ${quote(`${folder}/closed`)} && cd ${quote(folder)} && ` +
      `printf %s ${quote(content)} > ${quote(hostile)} && ln -s 'sub folder' link && chmod 000 closed`);
    await mkdir(join(vantrel.home, 'copies here'));
  });
  after(async () => {
    await chromium?.close();
    vantrel?.kill();
    if (credentials && deployment && vantrel) {
      await onSlurm(`chmod -R u+rwx ${quote(folder)}; rm -rf ${quote(folder)}`).catch(() => {});
    }
    await vantrel?.remove();
  });

  test('a hostile name is browsed, picked and copied down exactly; the last folders come back', async () => {
    await tab.locator('#nav').getByRole('link', { name: 'File manager' }).click();
    const form = tab.getByRole('form', { name: 'Copy a file or folder' });
    const from = form.getByRole('region', { name: 'From: browse' });
    const to = form.getByRole('region', { name: 'To: browse' });

    // The source side on SandSlurm: its home first, then the folder, opened
    // by keyboard.
    await form.getByLabel('From: where').selectOption('SandSlurm');
    const home = (await onSlurm('printf %s "$HOME"')).stdout;
    await showing(from, home);
    const open = from.getByRole('button', { name: `Open folder ${folder}` });
    await open.focus();
    await tab.keyboard.press('Enter');
    await showing(from, `${home}/${folder}`);
    await until('the folder\'s names', async () => (await shownNames(from)).length === 4, 30_000);
    assert.deepEqual(await shownNames(from), ['closed', 'link', 'sub folder', hostile]);
    // The keyboard goes on from the folder's first name.
    assert.equal(await tab.evaluate(() => document.activeElement?.closest('li')?.dataset.name), 'closed');
    const file = from.locator('li.browser-entry[data-kind="file"]');
    assert.match(await file.locator('.browser-kind').textContent(), /^\d+(\.\d)? B$/);

    // A folder this user may not read: the pane says so, and Up goes back.
    await from.getByRole('button', { name: 'Open folder closed' }).click();
    await from.getByRole('alert').filter({ hasText: 'cannot be read: permission denied' }).waitFor({ timeout: 30_000 });
    await shot('files-browse-denied');
    assert.deepEqual(await shownNames(from), ['closed', 'link', 'sub folder', hostile]);  // still there
    await from.getByRole('button', { name: 'From: up one folder' }).click();
    await showing(from, home);
    await from.getByRole('button', { name: `Open folder ${folder}` }).click();
    await until('the folder again', async () => (await shownNames(from)).includes(hostile), 30_000);

    // A typed folder that is not there: the pane says so and stays where it was.
    await form.getByLabel('From: path').fill(`${home}/${folder}/not here`);
    await from.getByRole('button', { name: 'From: go to the typed path' }).click();
    await from.getByRole('alert').filter({ hasText: `There is no folder '${home}/${folder}/not here' on SandSlurm.` })
      .waitFor({ timeout: 30_000 });
    await showing(from, `${home}/${folder}`);

    // Picked by keyboard: the path field holds the path exactly, line break included.
    await file.locator('button.browser-name').focus();
    await tab.keyboard.press('Enter');
    assert.equal(await form.getByLabel('From: path').inputValue(), `${home}/${folder}/${hostile}`);

    // The destination side on the workstation: a folder opened and used.
    await form.getByLabel('To: where').selectOption('local');
    await to.getByRole('button', { name: 'Open folder copies here' }).click();
    await showing(to, join(vantrel.home, 'copies here'));
    await to.getByRole('button', { name: 'To: use this folder' }).click();
    const destination = form.getByLabel('To: path');
    assert.equal(await destination.inputValue(), join(vantrel.home, 'copies here'));
    await shot('files-browse');
    await narrowShot('files-browse');

    await destination.press('Enter');
    await form.getByText('Copy started').waitFor({ timeout: 30_000 });
    await tab.locator('li.transfer[data-outcome="done"]').waitFor({ timeout: 60_000 });
    assert.deepEqual(await readdir(join(vantrel.home, 'copies here')), [hostile]);
    assert.equal(await readFile(join(vantrel.home, 'copies here', hostile), 'utf8'), content);
    // The copy shows in the destination's pane once it is listed again.
    await to.getByRole('button', { name: 'To: home folder' }).click();
    await to.getByRole('button', { name: 'Open folder copies here' }).click();
    await until('the copied name', async () => (await shownNames(to)).includes(hostile), 30_000);

    // After a reload each system opens at its last folder.
    await tab.reload();
    const again = tab.getByRole('form', { name: 'Copy a file or folder' });
    await again.getByLabel('From: where').selectOption('SandSlurm');
    const fromAgain = again.getByRole('region', { name: 'From: browse' });
    await showing(fromAgain, `${home}/${folder}`);
    await again.getByLabel('To: where').selectOption('local');
    await showing(again.getByRole('region', { name: 'To: browse' }), join(vantrel.home, 'copies here'));

    // The hostile name ran nothing: no canary where the listing runs (in the
    // folder) nor where a command starts (the home folder). Looked for
    // before the folder goes.
    const canaries = `ls -d ${quote(`${folder}/${canary}`)} ${quote(`${folder}/sub folder/${canary}`)} ` +
      `${quote(canary)} 2>/dev/null; true`;
    assert.equal((await onSlurm(canaries)).stdout, '');
    assert.equal((await onSlurm(`test -d ${quote(folder)} && echo there`)).stdout.trim(), 'there');

    // A remembered folder that has gone: the home folder, and the pane says why.
    await onSlurm(`chmod -R u+rwx ${quote(folder)}; rm -rf ${quote(folder)}`);
    await again.getByLabel('From: where').selectOption('local');
    await again.getByLabel('From: where').selectOption('SandSlurm');
    await fromAgain.getByRole('status').filter({ hasText: 'is gone: this is the home folder' }).waitFor({ timeout: 30_000 });
    await shot('files-browse-gone');
  });
});
