// The remote desktop plugin end to end: Vantrel on a sandbox HOME, signed
// in with a Kerberos ticket, submits "desktop" on SandSlurm through its API;
// the tab it opens (through its owner-only redirect page) shows noVNC in
// Chromium connected to the node's TigerVNC desktop. The job is deleted at
// the end, also when a step fails. A screenshot is saved for a person to
// look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, readlink } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { SHOTS, kerberosTicket, openChromium, sandboxVantrel, within } from './harness.mjs';

const SYSTEM = 'SandSlurm';

// What an owner-only redirect page written by Vantrel leads to.
async function redirectTarget(url) {
  if (!url.startsWith('file://')) return url;
  const page = await readFile(decodeURIComponent(new URL(url).pathname), 'utf8').catch(() => '');
  const match = /url=([^"]+)"/.exec(page);
  return match ? match[1].replaceAll('&amp;', '&') : '';
}

// The arguments of the process whose socket listens on 127.0.0.1:port
// (/proc/net/tcp gives the socket's inode, /proc/<pid>/fd its holder), or
// null when there is none.
async function listenerArguments(port) {
  const wanted = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const table = await readFile('/proc/net/tcp', 'utf8');
  const fields = table.split('\n').map((line) => line.trim().split(/\s+/)).find((f) => f[1] === wanted && f[3] === '0A');
  if (!fields) return null;
  for (const pid of (await readdir('/proc')).filter((name) => /^\d+$/.test(name))) {
    for (const fd of await readdir(`/proc/${pid}/fd`).catch(() => [])) {
      if (await readlink(`/proc/${pid}/fd/${fd}`).catch(() => '') === `socket:[${fields[9]}]`)
        return (await readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0');
    }
  }
  return null;
}

describe('the remote desktop plugin in Chromium', { timeout: 360_000 }, () => {
  let vantrel;
  let api;
  let output;
  const cachedJobs = async () => JSON.parse((await api('GET', '/get-cache')).body).results;

  before(async () => {
    // Signed in with a ticket of its own before Vantrel starts.
    vantrel = await sandboxVantrel({ name: 'desktop', prepare: kerberosTicket });
    ({ api, output } = vantrel);
    await vantrel.answering();
  });
  after(async () => {
    if (vantrel?.child) {
      const cache = (await cachedJobs().catch(() => ({ cache: {} }))).cache[SYSTEM] ?? {};
      for (const jobID of Object.keys(cache)) await api('POST', '/delete-job', { system: SYSTEM, jobID }).catch(() => {});
    }
    vantrel?.kill();
    await vantrel?.remove();
  });

  test('submit desktop, open the tab, see noVNC connected, delete the job', async () => {
    assert.equal((await api('GET', '/validate-ticket')).status, 200);
    assert.equal((await api('GET', '/plugins/data?reload=1')).status, 200);
    const submitted = await api('POST', '/submit-job', {
      system: SYSTEM, plugin: 'desktop', nodeCount: 1, user: 'sbxuser', account: '', hours: '1',
      nodeType: 'cpu', queue: '', application: {},
      applications: [{ name: 'vnc', params: [{ name: 'geometry', value: '1280x800' }] }],
    });
    assert.equal(submitted.status, 200, submitted.body);

    // The tab Vantrel opens for the desktop: a redirect page leading to
    // noVNC on the tunnel's local port, with this start's password.
    let url = '';
    await within((async () => {
      for (;;) {
        const lines = await vantrel.openedUrls();
        for (const line of lines) {
          const target = await redirectTarget(line);
          if (target.includes('vnc.html')) { url = line; return; }
        }
        const results = await cachedJobs();
        for (const status of Object.values(results.status[SYSTEM] ?? {}))
          if (status.apps_launched === 'failed') throw new Error(`launch failed: ${JSON.stringify(status)}`);
        await sleep(1000);
      }
    })(), 240_000, `the desktop tab (${output().slice(-4000)})`);
    assert.match(url, /^file:\/\//, 'a URL with a password goes through the redirect page');
    const target = await redirectTarget(url);
    assert.match(target, /^http:\/\/127\.0\.0\.1:\d+\/vnc\.html\?autoconnect=true&.*password=\w{8}/);

    await mkdir(SHOTS, { recursive: true });
    const chromium = await openChromium();
    try {
      const tab = await chromium.context.newPage();
      await tab.setViewportSize({ width: 1280, height: 800 });
      await tab.goto(url);
      await tab.waitForURL(/vnc\.html/);
      // noVNC hides its status bar once connected and draws the remote
      // screen into a canvas of the desktop's size.
      const isConnected = () => {
        const canvas = document.querySelector('#noVNC_container canvas, canvas');
        const status = document.getElementById('noVNC_status');
        const connected = document.documentElement.classList.contains('noVNC_connected');
        return Boolean(canvas && canvas.width > 0 && (connected || (status && /Connected/i.test(status.textContent))));
      };
      await tab.waitForFunction(isConnected, null, { timeout: 60_000 });
      // The canvas takes the desktop's size once the server's first frame
      // has arrived: polled to a deadline, never a fixed pause.
      const canvasSize = () => tab.evaluate(() => {
        const canvas = document.querySelector('canvas');
        return [canvas.width, canvas.height];
      });
      await tab.waitForFunction(() => {
        const canvas = document.querySelector('canvas');
        return canvas.width === 1280 && canvas.height === 800;
      }, null, { timeout: 30_000 }).catch(async (error) => {
        throw new Error(`${error.message}\ncanvas: ${JSON.stringify(await canvasSize())}`);
      });
      assert.deepEqual(await canvasSize(), [1280, 800]);
      // The tab's port is held by Vantrel's own holder process, which
      // splices noVNC's websocket to the tunnel's socket; the session stays
      // connected through it (noVNC shows a disconnect at once when its
      // socket closes).
      const port = Number(new URL(target).port);
      const holder = await listenerArguments(port);
      assert.ok(holder && holder.includes('--hold-port') && holder.includes(String(port)),
        `port ${port} is not held by Vantrel's holder: ${holder}`);
      for (const until = Date.now() + 10_000; Date.now() < until; await sleep(500))
        assert.ok(await tab.evaluate(isConnected), 'noVNC lost its connection through the splice');
      await tab.screenshot({ path: join(SHOTS, 'desktop-novnc-connected.png') });
      // A wrong password is refused by the VNC server: noVNC's words for a
      // refused sign-in, not "Failed to connect to server" (no server).
      const wrong = await chromium.context.newPage();
      await wrong.goto(target.replace(/password=\w+/, 'password=wrongpass'));
      await wrong.locator('#noVNC_status').filter({ hasText: /^New connection has been rejected\b/ })
        .waitFor({ timeout: 30_000 });
      await wrong.screenshot({ path: join(SHOTS, 'desktop-novnc-wrong-password.png') });
    } finally {
      await chromium.close();
    }

    const jobs = Object.keys((await cachedJobs()).cache[SYSTEM]);
    assert.equal(jobs.length, 1);
    const deleted = await api('POST', '/delete-job', { system: SYSTEM, jobID: jobs[0] });
    assert.equal(deleted.status, 200, deleted.body);
    await within((async () => {
      while ((await cachedJobs()).cache[SYSTEM][jobs[0]]) await sleep(500);
    })(), 30_000, 'the job leaving the cache');
  });
});
