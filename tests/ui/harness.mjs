// Starts a real Vantrel for browser tests: a temporary HOME, and a BROWSER
// command that records the address Vantrel asks it to open instead of
// opening anything.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const VANTREL_BIN = process.env.VANTREL_BIN ?? join(REPO, 'build/vantrel');
export const API = 'http://127.0.0.1:6001';
const SETPRIV = '/usr/bin/setpriv';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Starts the program for a test: it gets SIGKILL when this test process
// dies (PR_SET_PDEATHSIG through util-linux's setpriv), so a test that
// crashes or is killed on a time-out leaves nobody on 6001 and 6002.
export function spawnVantrel(env, options = {}) {
  const argv = existsSync(SETPRIV) ? [SETPRIV, '--pdeathsig', 'KILL', '--', VANTREL_BIN] : [VANTREL_BIN];
  return spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

export async function startVantrel() {
  const dir = await mkdtemp(join(tmpdir(), 'vantrel-ui-'));
  const home = join(dir, 'home');
  const opened = join(dir, 'opened-urls');
  const browser = join(dir, 'record-url');
  await mkdir(home);
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\nexit 0\n`);
  await chmod(browser, 0o755);

  const env = { ...process.env, HOME: home, BROWSER: browser };
  delete env.PBS_JOBID;
  const child = spawnVantrel(env);
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((done) => {
    child.on('exit', (code, signal) => done({ code, signal }));
    child.on('error', (error) => done({ code: null, signal: null, error }));
  });
  let running = true;
  let status = '';
  exited.then(({ code, signal, error }) => {
    running = false;
    status = error ? error.message : `status ${code ?? signal}`;
  });

  // Polls `read` until it gives a value, failing early when Vantrel exits.
  const waitFor = async (what, read, timeoutMs = 15_000) => {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (!running) throw new Error(`vantrel exited (${status}) while waiting for ${what}:\n${output}`);
      const value = await read().catch(() => null);
      if (value) return value;
      await sleep(50);
    }
    throw new Error(`no ${what} within ${timeoutMs} ms:\n${output}`);
  };

  return {
    home,
    exited,
    output: () => output,
    get running() { return running; },
    openedUrl: () => waitFor('browser URL',
      async () => (await readFile(opened, 'utf8')).split('\n')[0]),
    apiToken: () => waitFor('api-token file',
      async () => (await readFile(join(home, '.Vantrel/user/api-token'), 'utf8')).trim()),
    async stop() {
      if (running) {
        child.kill('SIGKILL');
        await exited;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// A headless Chromium with a profile of its own, removed when it closes.
export async function openChromium() {
  const profile = await mkdtemp(join(tmpdir(), 'vantrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true, maxRetries: 3 });
    },
  };
}

export function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Waits (at most `ms`) until `read` gives something, and returns it.
export async function until(what, read, ms) {
  let value;
  await within((async () => { while (!(value = await read())) await sleep(200); })(), ms, what);
  return value;
}

// The variables a sandbox script prints as "export NAME='value'" lines.
export function exportsOf(text) {
  const env = {};
  for (const line of text.split('\n')) {
    const match = /^export (\w+)='(.*)'$/.exec(line);
    if (match) env[match[1]] = match[2];
  }
  return env;
}
