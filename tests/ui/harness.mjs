// Starts a real Vantrel for browser tests: a temporary HOME (empty, or
// prepared for the sandbox site), and a BROWSER command that records the
// address Vantrel asks it to open instead of opening anything. Also the
// steps every browser test shares: a signed-in tab, screenshots.
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const VANTREL_BIN = process.env.VANTREL_BIN ?? join(REPO, 'build/vantrel');
export const API = 'http://127.0.0.1:6001';
export const SANDBOX = process.env.VANTREL_SANDBOX_DIR ?? '/tmp/vantrel-sandbox';
export const SHOTS = process.env.VANTREL_SCREENSHOTS ?? join(tmpdir(), 'vantrel-ui-screenshots');
export const run = promisify(execFile);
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
  // A test's own request from inside a page signs it as the page does:
  // with the token the tab keeps, as a header.
  await context.addInitScript(() => {
    window.signedFetch = (path, init = {}) => fetch(path, { ...init,
      headers: { ...(init.headers ?? {}), 'X-Vantrel-Token': sessionStorage.getItem('vantrel-token') ?? '' } });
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

// The sandbox's users, passwords and card PIN (sandbox/README.md).
export async function sandboxCredentials() {
  // The state stays after sandbox/down; only the mark of the site that is
  // up says that its hosts answer.
  if (!existsSync('/run/vantrel-sandbox.state')) throw new Error('the sandbox is not up (sandbox/up starts it)');
  return JSON.parse(await readFile(join(SANDBOX, 'credentials.json'), 'utf8'));
}

// The Kerberos sign-in of the sandbox's user, two ways. kerberosTicket is a
// `prepare` for sandboxVantrel: a ticket in the HOME before Vantrel starts,
// from MIT kinit reading the password from a pipe. signInFromPage signs in
// as the Jobs page's dialog does (password and a fresh YubiKey passcode)
// from the signed-in `tab`, and answers "<status> <body>".
export async function kerberosTicket({ home, env }) {
  const credentials = await sandboxCredentials();
  await mkdir(join(home, '.tickets'), { recursive: true, mode: 0o700 });
  const child = spawn('/usr/bin/kinit', [credentials.kerberos_principal], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  child.stdin.end(`${credentials.kerberos_password}\n`);
  const code = await within(new Promise((done) => child.on('exit', done)), 20_000, 'kinit');
  if (code !== 0) throw new Error(`kinit ended with ${code}`);
}
export async function signInFromPage(tab) {
  const credentials = await sandboxCredentials();
  const passcode = (await run(credentials.passcode_command)).stdout.trim();
  return tab.evaluate(async (body) => {
    const answer = await signedFetch('/get-ticket', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body) });
    return `${answer.status} ${await answer.text()}`;
  }, { method: 'kinit', username: credentials.remote_user, password: credentials.kerberos_password,
    yubikey: passcode });
}

// A BROWSER command in `dir` that appends each address to `opened`.
async function recordingBrowser(dir, opened) {
  const browser = join(dir, 'record-url');
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(browser, 0o755);
  return browser;
}

// Vantrel against the sandbox site, in a HOME made by sandbox/prepare-home
// inside a temporary folder (`dir`, removed by remove()).
//   name      names the folder (vantrel-<name>-ui-…)
//   prepare   runs with { dir, home, env } after the HOME is made and
//             before Vantrel starts: a test's own changes to the HOME
//   env       more variables; `unset` names those taken away
//   locale    the sandbox's private locale (LOCPATH, LANG), for Jupyter
//   start     false to start Vantrel later with start()
// The answer's start(environment, { freshOutput }) starts Vantrel (again);
// `child` is the running process with `exited`, a promise of its end.
export async function sandboxVantrel({ name, prepare, env: extra = {}, locale = true, start = true,
  unset = ['DISPLAY', 'WAYLAND_DISPLAY', 'PBS_JOBID'] } = {}) {
  const dir = await mkdtemp(join(tmpdir(), `vantrel-${name}-ui-`));
  const home = join(dir, 'home');
  await mkdir(home);
  const prepared = await run(join(REPO, 'sandbox/prepare-home'), [home]);
  const opened = join(dir, 'opened-urls');
  const env = { ...process.env, ...exportsOf(prepared.stdout), BROWSER: await recordingBrowser(dir, opened),
    ...(locale ? { LOCPATH: join(SANDBOX, 'locale'), LANG: 'en_US.UTF-8' } : {}), ...extra };
  for (const variable of unset) delete env[variable];
  await prepare?.({ dir, home, env });
  let output = '';
  const vantrel = {
    dir,
    home,
    env,
    child: null,
    output: () => output,
    start(environment = env, { freshOutput = false } = {}) {
      if (freshOutput) output = '';
      const child = spawnVantrel(environment);
      child.stdout.on('data', (chunk) => { output += chunk; });
      child.stderr.on('data', (chunk) => { output += chunk; });
      child.exited = new Promise((done) => child.on('exit', (code, signal) => done(code ?? signal)));
      vantrel.child = child;
      return child;
    },
    openedUrls: async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean),
    // The address of the first tab Vantrel opened.
    firstUrl: () => until(`the first tab (${output})`, async () => (await vantrel.openedUrls())[0], 30_000),
    token: async () => (await readFile(join(home, '.Vantrel/user/api-token'), 'utf8')).trim(),
    // A request as the page makes it, with this start's token.
    async api(method, route, body) {
      const answer = await fetch(`${API}${route}`, { method, headers: { 'X-Vantrel-Token': await vantrel.token(),
        ...(body ? { 'Content-Type': 'application/json' } : {}) }, body: body ? JSON.stringify(body) : undefined });
      return { status: answer.status, body: await answer.text() };
    },
    // Waits until Vantrel answers requests with its token.
    answering: () => until(`vantrel answering (${output})`,
      async () => (await vantrel.api('GET', '/get-cache').catch(() => ({}))).status === 200, 30_000),
    kill: (signal = 'SIGKILL') => vantrel.child?.kill(signal),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
  if (start) vantrel.start();
  return vantrel;
}

// A tab of `chromium` at 1280x800 on Vantrel's sign-in `link`, once its
// page is signed in and its websocket is open.
export async function signedInTab(chromium, link) {
  const tab = await chromium.context.newPage();
  await tab.setViewportSize({ width: 1280, height: 800 });
  await tab.goto(link);
  await tab.locator('body[data-ws="open"]').waitFor({ timeout: 30_000 });
  return tab;
}

// Full-page screenshots of `tab` into SHOTS, for a person to look at:
// shot(name), and narrowShot(name) at a phone's width.
export async function screenshots(tab) {
  await mkdir(SHOTS, { recursive: true });
  const shot = (name) => tab.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
  const narrowShot = async (name) => {
    await tab.setViewportSize({ width: 420, height: 900 });
    await shot(`${name}-narrow`);
    await tab.setViewportSize({ width: 1280, height: 800 });
  };
  return { shot, narrowShot };
}

// Cancels the Slurm jobs of SandSlurm that the jobs cache in `home` still
// names: a run that failed half-way leaves them holding the sandbox's nodes.
export async function cancelLeftJobs(home, systems = ['SandSlurm']) {
  const cache = await readFile(join(home, '.Vantrel/user/jobs_cache.json'), 'utf8').then(JSON.parse, () => ({}));
  const ids = systems.flatMap((system) => Object.keys(cache[system] ?? {})).filter((id) => /^\d+$/.test(id));
  if (!ids.length) return;
  await run('scancel', ids, { env: { ...process.env, SLURM_CONF: join(SANDBOX, 'slurm/etc/slurm.conf') },
    timeout: 20_000 }).catch(() => {});
}

// A web server of another account of this machine on 127.0.0.1 (uid 65534
// through setpriv when the tests run as root): it answers every request
// with a page and keeps the request heads it was sent. { port, heads(),
// stop() }.
export async function strangerListener() {
  const script = [
    'import socket, sys',
    's = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)',
    'print(s.getsockname()[1], flush=True)',
    'while True:',
    '  c, _ = s.accept(); c.settimeout(5); data = b""',
    '  try:',
    '    while b"\\r\\n\\r\\n" not in data:',
    '      chunk = c.recv(65536)',
    '      if not chunk: break',
    '      data += chunk',
    '  except OSError: pass',
    '  sys.stdout.write(data.decode("latin1") + "\\n----\\n"); sys.stdout.flush()',
    '  c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: text/html\\r\\nContent-Length: 9\\r\\nConnection: close\\r\\n\\r\\nstranger\\n"); c.close()',
  ].join('\n');
  const asStranger = process.getuid?.() === 0 && existsSync(SETPRIV);
  if (!asStranger && process.env.VANTREL_REQUIRE_PEERS === '1') throw new Error('another account needs root and setpriv');
  const argv = asStranger
    ? [SETPRIV, '--reuid=65534', '--regid=65534', '--clear-groups', '--pdeathsig', 'KILL', '--', '/usr/bin/python3', '-c', script]
    : ['/usr/bin/python3', '-c', script];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  const port = await until('the stranger listening', async () => Number(text.split('\n')[0]) || null, 10_000);
  return {
    port,
    asStranger,
    heads: () => text.split('\n').slice(1).join('\n').split('\n----\n').filter((head) => head.trim()),
    stop: () => child.kill('SIGKILL'),
  };
}

// Whether a request the browser sent carries Vantrel's token in any form.
export function carriesVantrelToken(headers, token) {
  return Object.entries(headers).some(([name, value]) => /vantrel/i.test(name) || /vantrel_token/i.test(value) ||
    (token && value.includes(token)));
}
