// The README's first command on a machine without a desktop: scripts/run
// ends with Vantrel serving and one line naming what to open; that link,
// opened in Chromium, signs the tab in and its API calls succeed. Closing
// the tab ends Vantrel. The build and the sandbox are done already
// (VANTREL_RUN_PREPARED=1); everything after them is the user's path.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openChromium, within } from './harness.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SHOTS = process.env.VANTREL_SCREENSHOTS ?? join(tmpdir(), 'vantrel-ui-screenshots');
const LINK = /file:\/\/\S+/;

describe('scripts/run without a desktop', { timeout: 120_000 }, () => {
  let dir;
  let child;
  let output = '';
  let exited;

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'vantrel-run-'));
    const env = { ...process.env, VANTREL_RUN_PREPARED: '1', VANTREL_DEMO_HOME: join(dir, 'home') };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'BROWSER', 'PBS_JOBID']) delete env[name];
    child = spawn(join(REPO, 'scripts/run'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  });
  after(async () => {
    child?.kill('SIGKILL');
    await rm(dir, { recursive: true, force: true });
  });

  test('prints one link to open, which signs a Chromium tab in', async () => {
    const ended = exited.then(({ code, signal }) => { throw new Error(`scripts/run ended (${code ?? signal}):\n${output}`); });
    const printed = async () => {
      while (!LINK.test(output)) await new Promise((done) => setTimeout(done, 50));
    };
    await within(Promise.race([printed(), ended]), 60_000, 'the link');
    const lines = output.split('\n').filter((line) => LINK.test(line));
    assert.equal(lines.length, 1, output);
    assert.match(lines[0], /^Vantrel is serving on http:\/\/127\.0\.0\.1:6001\. Open this link in a browser on this machine/);
    const link = lines[0].match(LINK)[0];
    const page = new URL(link).pathname;
    assert.equal(((await stat(page)).mode & 0o777), 0o600);
    assert.ok(!output.includes('could not locate runnable browser'), output);

    await mkdir(SHOTS, { recursive: true });
    const chromium = await openChromium();
    try {
      const tab = await chromium.context.newPage();
      await tab.goto(link);
      await tab.waitForURL(/^http:\/\/127\.0\.0\.1:6001\/ui\/index\.html\?session=\d+$/);
      await tab.locator('body[data-ws="open"]').waitFor();
      await tab.locator('#nav').getByRole('link', { name: 'About' }).click();
      await tab.locator('[data-fact="platform"]', { hasText: 'Linux' }).waitFor();
      assert.equal(await tab.locator('#signed-out-banner').count(), 0);
      const status = await tab.evaluate(() => signedFetch('/get-system-status').then((r) => r.status));
      assert.equal(status, 200);
      await tab.screenshot({ path: join(SHOTS, 'run-headless-signed-in.png') });

      // The link is spent: opened again in a new tab, which has no token
      // of its own, it leads to a page that says so.
      const spent = await chromium.context.newPage();
      await spent.goto(link);
      await spent.locator('#signed-out-banner').waitFor();
      await spent.screenshot({ path: join(SHOTS, 'run-headless-spent-link.png') });
      await spent.close();
    } finally {
      await chromium.close();
    }
    const { code } = await within(exited, 20_000, 'vantrel stopping after its tab closed');
    assert.equal(code, 1, output);
  });
});
