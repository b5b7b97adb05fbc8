// The first minute of a user's session, in a real browser: Vantrel opens a
// tab through its one-time sign-in page, the tab connects and follows a log
// live, and closing it ends Vantrel. A tab without the link is refused and
// says so.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { API, carriesVantrelToken, openChromium, startVantrel, strangerListener, within } from './harness.mjs';

const SIGNED_OUT = 'This page is not signed in to Vantrel.';

describe('vantrel with a fresh HOME', { timeout: 120_000 }, () => {
  let vantrel;
  before(async () => { vantrel = await startVantrel(); });
  after(async () => { await vantrel?.stop(); });

  test('API calls need the token, and an unsigned page shows the sign-in banner', async () => {
    const token = await vantrel.apiToken();
    const signed = { headers: { 'X-Vantrel-Token': token } };
    let answer;
    for (let tries = 0; tries < 100 && !answer; tries++) {
      answer = await fetch(`${API}/platform`, signed).catch(() => null);
      if (!answer) await new Promise((done) => setTimeout(done, 100));
    }
    assert.equal(answer?.status, 200);
    assert.deepEqual(await answer.json(), { results: 'Linux' });
    assert.equal((await fetch(`${API}/platform`)).status, 403);

    const chromium = await openChromium();
    try {
      const page = await chromium.context.newPage();
      await page.goto(`${API}/ui/index.html`);
      await page.locator('#signed-out-banner', { hasText: SIGNED_OUT }).waitFor();
      // The websocket refuses the tab too: a refused handshake reads as closed.
      await page.locator('body[data-ws="closed"]').waitFor();
    } finally {
      await chromium.close();
    }
  });

  test('the opened tab connects, follows a log live, and closing it stops vantrel', async () => {
    const link = await vantrel.openedUrl();
    assert.match(link, /^file:\/\/\/.*\/\.Vantrel\/user\/open-[0-9a-f]{16}\.html$/);

    const token = await vantrel.apiToken();
    const chromium = await openChromium();
    const stranger = await strangerListener();
    try {
      // A cookie an older Vantrel set goes: the page drops it.
      await chromium.context.addCookies([{ name: 'vantrel_token', value: token, url: API }]);
      const page = await chromium.context.newPage();
      // Every address names 127.0.0.1, where only Vantrel can listen.
      const sockets = [];
      page.on('websocket', (ws) => sockets.push(ws.url()));
      await page.goto(link);
      await page.waitForURL(/^http:\/\/127\.0\.0\.1:6001\/ui\/index\.html\?session=\d+$/);
      await page.locator('body[data-ws="open"]').waitFor();
      assert.ok(sockets.length > 0 && sockets.every((url) => url === 'ws://127.0.0.1:6002/connect'), sockets.join());
      assert.equal(new URL(page.url()).searchParams.get('code'), null, 'code left in the address bar');
      assert.equal(await page.locator('#signed-out-banner').count(), 0);
      // The token lives in this tab only, never in a cookie.
      assert.equal(await page.evaluate(() => sessionStorage.getItem('vantrel-token')), token);
      assert.deepEqual((await chromium.context.cookies()).filter((c) => c.value.includes(token)), []);

      // Another account's server on 127.0.0.1, visited by the signed-in
      // browser (a link in a chat, a script of a page), learns nothing.
      const elsewhere = `http://127.0.0.1:${stranger.port}/`;
      const visit = await chromium.context.newPage();
      await visit.goto(elsewhere);
      await visit.close();
      await page.evaluate((address) => fetch(address, { mode: 'no-cors', credentials: 'include' }).catch(() => null),
        elsewhere);
      await page.evaluate((address) => { window.open(address, '_blank'); }, elsewhere);
      const heads = await within((async () => {
        while (stranger.heads().length < 3) await new Promise((done) => setTimeout(done, 50));
        return stranger.heads();
      })(), 10_000, 'three requests reaching the stranger');
      for (const head of heads) {
        const headers = Object.fromEntries(head.split('\r\n').slice(1).filter(Boolean).map((line) =>
          [line.slice(0, line.indexOf(':')).trim(), line.slice(line.indexOf(':') + 1).trim()]));
        assert.ok(!carriesVantrelToken(headers, token), head);
      }
      for (const other of chromium.context.pages()) if (other !== page) await other.close();

      await page.locator('#nav').getByRole('link', { name: 'About' }).click();
      await page.locator('[data-fact="platform"]', { hasText: 'Linux' }).waitFor();
      await page.locator('[data-fact="version"]', { hasText: /^\d+\.\d+/ }).waitFor();

      await page.locator('#nav').getByRole('link', { name: 'Logs' }).click();
      assert.equal(new URL(page.url()).pathname, '/ui/logs');
      await page.locator('#log-name:not([disabled])').waitFor();
      await page.selectOption('#log-name', 'combined');
      await page.locator('#log-status[data-state="live"]').waitFor();

      // A request made now must reach the table through the live stream.
      // The probe is in the path: query values are never logged.
      const probe = `/ui/probe-${randomUUID()}`;
      assert.equal(await page.evaluate((path) => fetch(path).then((r) => r.status), probe), 404);
      const line = page.locator('.log-table tbody tr', { hasText: `GET ${probe}` });
      await line.waitFor({ timeout: 10_000 });
      assert.match(await line.getAttribute('class'), /level-/);

      await page.fill('#log-filter', probe);
      const shown = page.locator('.log-table tbody tr:not([hidden])');
      assert.equal(await shown.count(), 1);
      assert.ok(await page.locator('.log-table tbody tr').count() > 1, 'other records were logged');
    } finally {
      stranger.stop();
      await chromium.close();
    }

    const { code } = await within(vantrel.exited, 20_000, 'vantrel stopping after its last tab closed');
    assert.equal(code, 1, vantrel.output());
    assert.match(vantrel.output(), /No new connections have been made\. Shutting down services!/);
  });
});
