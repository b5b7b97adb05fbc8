// The Queues and File manager pages as a user drives them against the
// sandbox site, by keyboard where a person would: a file with a blank and
// quotes in its name copied from the workstation to SandSlurm, its
// progress live, followed again after a reload, ending as done, and the
// bytes checked on the login host over ssh; a copy cut midway resumed with
// its Resume button and the bytes checked; a source that does not exist
// refused with the route's text; the ranking of the sandbox systems on the
// analytics recorder's statistics (edited here) with its bars and the
// input-file check, which finds the copied file on SandSlurm only; and
// "Launch here" filling the Jobs page's launch form. Screenshots at
// 1280x800 and on a narrow window are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { join } from 'node:path';
import { REPO, SANDBOX, openChromium, run, sandboxCredentials, sandboxVantrel, screenshots, signInFromPage, signedInTab,
  until, within }
  from './harness.mjs';

const STATS = join(SANDBOX, 'analytics/queue-stats.csv');
// Averages chosen so the order does not hang on the HIE rules: standard
// queues only, and a debug row that must never be recommended.
const EDITED_STATS = 'System,Queue,Avg,Median,Jobs\n' +
  'sandslurm,standard,0.5,0.4,10\nsandslurm,debug,0.01,0.01,2\n' +
  'sandlsf,standard,1.0,0.8,5\nsandpbs,standard,2.0,1.5,8\n';

// Copies from the workstation go through an scp limited to this rate
// (kbit/s), so that a copy lasts long enough for its progress to be seen
// and for a host to be stopped midway, however idle the machine is.
const COPY_KBITS = 8000;
const MIB = 1024 * 1024;

const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;

async function sha256(path) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest('hex');
}

describe('the Queues and File manager pages against the sandbox', { timeout: 400_000 }, () => {
  let vantrel;
  let dir;
  let env;
  let credentials;
  let deployment;
  let chromium;
  let tab;
  let shot;
  let narrowShot;
  let originalStats;
  const folder = `vantrel-ui-${process.pid}`;
  // Blanks and quotes arrive as typed; a "$" would be a variable to the
  // remote existence test, as the site's own shell reads paths.
  const fileName = "in put 'q' \"d\".bin";

  // A command on SandSlurm's first login host, as the user Vantrel signed in.
  const onSlurm = (command) => run('ssh', ['-o', 'BatchMode=yes', '-o', 'GSSAPIAuthentication=yes',
    '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
    '-o', `HostName=${deployment.HPC_DNS_CACHE_DICT['login1.sandslurm.sandbox']}`,
    `${credentials.remote_user}@login1.sandslurm.sandbox`, command], { env, timeout: 30_000 });

  // The user's own ssh folder (the "ssh_dir" setting): the system's ssh,
  // and an scp held to COPY_KBITS.
  const throttledScp = async ({ dir: tempDir, home }) => {
    const sshDir = join(tempDir, 'throttled-ssh');
    await mkdir(sshDir);
    await symlink('/usr/bin/ssh', join(sshDir, 'ssh'));
    await writeFile(join(sshDir, 'scp'), `#!/bin/sh\nexec /usr/bin/scp -l ${COPY_KBITS} "$@"\n`);
    await chmod(join(sshDir, 'scp'), 0o755);
    const userFile = join(home, '.Vantrel/user/user.json');
    const settings = JSON.parse(await readFile(userFile, 'utf8'));
    settings.ssh_dir = sshDir;
    await writeFile(userFile, JSON.stringify(settings, null, 1));
  };

  before(async () => {
    credentials = await sandboxCredentials();
    deployment = JSON.parse(await readFile(join(SANDBOX, 'deployment.json'), 'utf8'));
    originalStats = await readFile(STATS, 'utf8');
    await writeFile(STATS, EDITED_STATS);
    vantrel = await sandboxVantrel({ name: 'pages', prepare: throttledScp, env: { VANTREL_DONT_SPEEDTEST: 'true' } });
    ({ dir, env } = vantrel);
    chromium = await openChromium();
    tab = await signedInTab(chromium, await vantrel.firstUrl());
    ({ shot, narrowShot } = await screenshots(tab));
    // Signed in as the Jobs page's dialog does, so that Vantrel knows the
    // SandSlurm user and its checks fill the usage and queue reports.
    const signIn = await signInFromPage(tab);
    assert.match(signIn, /^200/, signIn);
    await tab.evaluate(() => signedFetch('/refresh-system-status?force=true'));
    await onSlurm(`mkdir -p ${quote(folder)}`);
  });
  after(async () => {
    if (originalStats !== undefined) await writeFile(STATS, originalStats);
    await chromium?.close();
    vantrel?.kill();
    if (credentials && deployment) await onSlurm(`rm -rf ${quote(folder)}`).catch(() => {});
    await vantrel?.remove();
  });

  test('a copy to SandSlurm shows its progress, survives a reload, ends as done and the bytes are there', async () => {
    const local = join(dir, fileName);
    // About 40 s at the copy's rate.
    await run('sh', ['-c', `head -c ${40 * MIB} /dev/urandom > ${quote(local)}`]);
    await tab.locator('#nav').getByRole('link', { name: 'File manager' }).click();
    const form = tab.getByRole('form', { name: 'Copy a file or folder' });
    await form.getByLabel('From: where').selectOption('local');
    await form.getByLabel('From: path').fill(local);
    await form.getByLabel('To: where').selectOption('SandSlurm');
    const destination = form.getByLabel('To: path');
    await destination.fill(`~/${folder}/${fileName}`);
    await destination.press('Enter');
    await form.getByText('Copy started').waitFor({ timeout: 30_000 });

    const transfer = tab.locator('li.transfer').first();
    const title = `File workstation:${local} → SandSlurm:~/${folder}/${fileName}`;
    assert.equal(await transfer.getAttribute('aria-label'), title);
    // Progress while it runs: a percentage below 100 with a rate, in the
    // bar and as text.
    const figures = transfer.locator('.transfer-figures');
    const running = await until('a progress line', async () => {
      const text = await figures.textContent();
      return (await transfer.getAttribute('data-outcome')) === 'running' && /^\d{1,2} % · /.test(text) && text;
    }, 60_000);
    assert.match(running, /^\d{1,2} % · [\d.]+ [KMG]?B\/s/);
    const value = Number(await transfer.locator('progress').getAttribute('value'));
    assert.ok(value >= 0 && value < 100, String(value));
    await shot('files-progress');

    // A reload while it copies: the page finds the transfer again through
    // the listed stream files and follows it to its end.
    await tab.reload();
    const again = tab.getByRole('listitem', { name: title });
    await within(again.and(tab.locator('[data-outcome="done"]')).waitFor({ timeout: 180_000 }), 190_000,
      'the copy to end');
    assert.match(await again.locator('.transfer-figures').textContent(), /^100 %/);
    assert.equal(await again.locator('progress').getAttribute('value'), '100');
    assert.equal(await again.getByRole('status').textContent(), 'done');
    const remote = await onSlurm(`sha256sum -- ${quote(`${folder}/${fileName}`)}`);
    assert.equal(remote.stdout.split(' ')[0], await sha256(local), remote.stderr);
    await shot('files-done');
    await narrowShot('files-done');

    // Deleting the finished record removes its stream file as well.
    const name = await again.getAttribute('data-stream');
    await again.getByRole('button', { name: /^Delete the record of File/ }).press('Enter');
    await again.waitFor({ state: 'detached' });
    const listed = await tab.evaluate(async () => (await (await signedFetch('/file-manager/active-transfers')).json()).results);
    assert.ok(!listed.includes(name), listed.join(' '));
    await rm(local);
  });

  test('a source that does not exist is refused with the route\'s text and never shown as a copy', async () => {
    await tab.locator('#nav').getByRole('link', { name: 'File manager' }).click();
    const form = tab.getByRole('form', { name: 'Copy a file or folder' });
    await form.getByLabel('From: where').selectOption('local');
    await form.getByLabel('From: path').fill(join(dir, 'no such file'));
    await form.getByLabel('To: where').selectOption('SandSlurm');
    await form.getByLabel('To: path').fill(`~/${folder}/never.bin`);
    await form.getByRole('button', { name: 'Start copy' }).click();
    await form.getByRole('alert').filter({ hasText: 'File does not exist at source destination' }).waitFor();
    const refused = tab.locator('li.transfer[data-outcome="refused"]');
    await refused.getByText('File does not exist at source destination').waitFor();
    assert.equal(await tab.locator('li.transfer[data-outcome="done"], li.transfer[data-outcome="running"]').count(), 0);
    await shot('files-refused');
    // After a reload it is still a refusal, not a copy waiting forever.
    await tab.reload();
    await tab.locator('li.transfer[data-outcome="refused"]').waitFor();
    assert.equal((await onSlurm(`test -e ${quote(`${folder}/never.bin`)}; echo $?`)).stdout.trim(), '1');
  });

  test('a copy whose destination host stops midway ends as failed with the copy\'s words, never as done', async () => {
    const local = join(dir, 'big.bin');
    const remote = `${folder}-big.bin`;
    // About 80 s at the copy's rate: the host stops long before the end.
    await run('sh', ['-c', `head -c ${80 * MIB} /dev/urandom > ${quote(local)}`]);
    await tab.locator('#nav').getByRole('link', { name: 'File manager' }).click();
    const form = tab.getByRole('form', { name: 'Copy a file or folder' });
    await form.getByLabel('From: where').selectOption('local');
    await form.getByLabel('From: path').fill(local);
    await form.getByLabel('To: where').selectOption('SandLSF');
    await form.getByLabel('To: path').fill(`~/${remote}`);
    await form.getByRole('button', { name: 'Start copy' }).click();
    await form.getByText('Copy started').waitFor({ timeout: 30_000 });
    const transfer = tab.getByRole('listitem', { name: `File workstation:${local} → SandLSF:~/${remote}`, exact: true });
    await transfer.locator('.transfer-figures').filter({ hasText: /^\d{1,2} % · / }).waitFor({ timeout: 60_000 });
    const host = 'lsf01.sandlsf.sandbox';
    await run(join(REPO, 'sandbox/host'), ['stop', host], { timeout: 60_000 });
    try {
      await transfer.and(tab.locator('[data-outcome="failed"]')).waitFor({ timeout: 150_000 }).catch(async (error) => {
        const name = await transfer.getAttribute('data-stream');
        const stream = await readFile(join(dir, 'home/.Vantrel/file_manager', name), 'utf8').catch((e) => e.message);
        throw new Error(`${error.message}\npage: ${await transfer.innerText()}\nstream: ${stream.slice(-2000)}`);
      });
    } finally {
      await run(join(REPO, 'sandbox/host'), ['start', host], { timeout: 60_000 });
    }
    assert.equal(await transfer.getByRole('status').textContent(), 'failed');
    const message = await transfer.locator('.transfer-message').textContent();
    assert.ok(message.trim() && !/printed no reason/.test(message), message);
    await shot('files-failed');

    // Resume, by keyboard: the rest goes as a transfer of its own that says
    // where it carried on from, and the file on the host is the local one.
    const resume = transfer.getByRole('button', { name: /^Resume / });
    await resume.focus();
    await tab.keyboard.press('Enter');
    const rest = tab.getByRole('listitem', { name: `File workstation:${local} → SandLSF:~/${remote} (resumed)`,
      exact: true });
    await rest.and(tab.locator('[data-outcome="done"]')).waitFor({ timeout: 120_000 }).catch(async (error) => {
      throw new Error(`${error.message}\npage: ${await rest.innerText().catch(() => '(none)')}`);
    });
    const note = await rest.locator('.transfer-note').textContent();
    const [, have, whole] = /^Resuming at ([\d,]+) of ([\d,]+) bytes/.exec(note) ?? [];
    assert.ok(have && Number(have.replaceAll(',', '')) > 0, note);
    assert.equal(Number(whole.replaceAll(',', '')), 80 * MIB);
    assert.match(await transfer.innerText(), /Resumed as stream_\d+\.txt/);
    assert.ok(await resume.isHidden());
    const remoteSum = await run('ssh', ['-o', 'BatchMode=yes', '-o', 'GSSAPIAuthentication=yes',
      '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
      '-o', `HostName=${deployment.HPC_DNS_CACHE_DICT[host]}`, `${credentials.remote_user}@${host}`,
      `sha256sum < ${quote(remote)}; rm -f ${quote(remote)}`], { env, timeout: 60_000 });
    assert.equal(remoteSum.stdout.split(' ')[0], await sha256(local), remoteSum.stderr);
    await shot('files-resumed');
    await narrowShot('files-resumed');
    await rm(local);
  });

  test('the Queues page ranks the sandbox systems, checks the input file, and launches here', async () => {
    // The status checks after the sign-in bring SandSlurm's usage report.
    await until('the SandSlurm usage report', () => tab.evaluate(async () =>
      Boolean((await (await signedFetch('/retrieve-show-usage-data')).json()).results?.SandSlurm)), 90_000);
    await tab.locator('#nav').getByRole('link', { name: 'Queues' }).click();
    const form = tab.getByRole('form', { name: 'What the job needs' });
    await form.getByLabel('Cores per node', { exact: true }).fill('2');
    for (const system of ['SandSlurm', 'SandPBS', 'SandLSF']) await form.getByLabel(system).check();
    // An account nobody has: nothing to recommend, and the page says so.
    await form.getByLabel('Accounts').fill('no-such-account');
    await form.getByRole('button', { name: 'Find queues' }).click();
    await tab.getByText('No system offers these nodes').waitFor({ timeout: 30_000 });
    await form.getByLabel('Accounts').fill('');
    // Refused in the form: nothing is sent.
    await form.getByLabel('Memory per GPU (GB)').fill('lots');
    await form.getByRole('button', { name: 'Find queues' }).click();
    await form.getByText('Memory per GPU must be a number').waitFor();
    assert.equal(await form.getByLabel('Memory per GPU (GB)').getAttribute('aria-invalid'), 'true');
    await form.getByLabel('Memory per GPU (GB)').fill('');
    await form.getByLabel('Path under it').fill(`${folder}/${fileName}`);
    await form.getByLabel('Path under it').press('Enter');

    const table = tab.getByRole('table', { name: 'Recommended queues, best first' });
    await table.waitFor({ timeout: 30_000 });
    const rows = table.locator('tbody tr');
    const ranked = await rows.evaluateAll((trs) => trs.map((tr) => ({
      system: tr.dataset.system,
      queue: tr.querySelector('[data-label="Queue"]').textContent,
      node: tr.querySelector('[data-label="Node type"]').textContent,
      wait: tr.querySelector('.bar-wait .bar-text')?.textContent,
      waitWidth: tr.querySelector('.bar-wait .bar-fill')?.style.width,
      share: tr.querySelector('[data-label="Allocation share"]').textContent,
    })));
    // The order of the statistics, every system: the site is idle (each
    // node type has free cores in the queue reports Vantrel ranked on), so
    // none may drop out. Debug is never chosen.
    const reports = await tab.evaluate(async () => (await (await signedFetch('/retrieve-show-queues-data')).json()).results);
    const busy = ['SandSlurm', 'SandLSF', 'SandPBS'].flatMap((system) => (reports?.[system]?.node ?? [])
      .filter((row) => !(Number(row.free ?? row['cores free']) > 0)).map((row) => `${system} ${row['node type']}`));
    assert.deepEqual(busy, [], `the sandbox is not idle (a job another test left?): ${JSON.stringify(reports)}`);
    const expected = [['SandSlurm', '0.5 h'], ['SandLSF', '1 h'], ['SandPBS', '2 h']];
    assert.deepEqual(ranked.map((r) => [r.system, r.wait]), expected, JSON.stringify(ranked));
    assert.equal(ranked[0].system, 'SandSlurm');
    assert.ok(ranked.every((r) => r.queue === 'standard'), JSON.stringify(ranked));
    const longest = Math.max(...ranked.map((r) => parseFloat(r.wait)));
    for (const r of ranked) assert.equal(parseFloat(r.waitWidth), (parseFloat(r.wait) / longest) * 100, r.system);
    // SandSlurm's usage report gives the share a day's job takes.
    assert.match(ranked[0].share, /^\d+(\.\d+)? % of \S+$/);
    // The copied file is on SandSlurm alone.
    await until('the input-file check', async () => !(await table.getByText('checking…').count()), 60_000);
    const files = await rows.evaluateAll((trs) => Object.fromEntries(trs.map((tr) =>
      [tr.dataset.system, tr.querySelector('[data-files]')?.dataset.files])));
    for (const r of ranked) assert.equal(files[r.system], r.system === 'SandSlurm' ? 'Yes' : 'No', JSON.stringify(files));
    await shot('queues-ranking');
    await narrowShot('queues-ranking');

    // Launch here, by keyboard: the Jobs page's form holds that place.
    const launchHere = table.getByRole('link', { name: `Launch on SandSlurm, ${ranked[0].node} nodes, queue standard` });
    await launchHere.focus();
    await tab.keyboard.press('Enter');
    await tab.waitForURL('**/ui/jobs');
    const launch = tab.getByRole('form', { name: 'Launch an application' });
    await launch.getByText('Recommended place filled in: SandSlurm').waitFor({ timeout: 30_000 });
    assert.equal(await launch.getByLabel('System', { exact: true }).inputValue(), 'SandSlurm');
    assert.equal(await launch.getByLabel('Node type', { exact: true }).inputValue(), ranked[0].node);
    assert.equal(await launch.getByLabel('Queue', { exact: true }).inputValue(), 'standard');
    await shot('queues-launch-here');
    // Another application keeps the place; another system drops it.
    await launch.getByLabel('Application', { exact: true }).selectOption('jupyter');
    assert.equal(await launch.getByLabel('Queue', { exact: true }).inputValue(), 'standard');
    assert.equal(await launch.getByLabel('Node type', { exact: true }).inputValue(), ranked[0].node);
    await launch.getByLabel('System', { exact: true }).selectOption('SandPBS');
    assert.equal(await launch.getByLabel('Queue', { exact: true }).inputValue(), '');
  });
});
