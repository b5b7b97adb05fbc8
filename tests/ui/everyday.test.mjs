// What a user meets every day on the Jobs page, in a real Vantrel and
// Chromium: the launch form opens on the application launched last (or on
// the first interactive one, never the custom batch example), and a tab
// whose sign-in has ended says so once, with the way back, both when it was
// opened without a link and when its Vantrel restarted under it.
// Screenshots are saved for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { API, openChromium, startVantrel } from './harness.mjs';

const SHOTS = process.env.VANTREL_SCREENSHOTS ?? join(tmpdir(), 'vantrel-ui-screenshots');
const NOT_SIGNED_IN = /not signed in to Vantrel/gi;
const WAY_BACK = 'run Vantrel again';

// How often the page's visible text says `pattern`.
const timesSaid = async (page, pattern) => ((await page.locator('body').innerText()).match(pattern) ?? []).length;

describe('the Jobs page, day to day', { timeout: 180_000 }, () => {
  let vantrel;
  let chromium;
  let origin;  // the UI's own address, as the sign-in link leads to it
  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    vantrel = await startVantrel();
    chromium = await openChromium();
  });
  after(async () => {
    await chromium?.close();
    await vantrel?.stop();
  });

  // A tab signed in through `link`, on the Jobs page.
  const jobsTab = async (link) => {
    const tab = await chromium.context.newPage();
    await tab.goto(link);
    await tab.waitForURL(/\/ui\/index\.html\?session=\d+$/);
    origin = new URL(tab.url()).origin;
    await tab.locator('body[data-ws="open"]').waitFor();
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    return tab;
  };

  test('the launch form opens on the interactive application, then on the one launched last', async () => {
    const tab = await jobsTab(await vantrel.openedUrl());
    const launch = tab.getByRole('form', { name: 'Launch an application' });
    const application = launch.getByLabel('Application', { exact: true });
    await application.waitFor();
    const choices = await application.locator('option').allTextContents();
    assert.equal(choices[0], 'Custom batch job example', 'the catalogue order this test is about');
    assert.equal(await application.locator('option:checked').textContent(), 'Remote Desktop');

    // A launch (whatever its outcome here) makes its application the next
    // default, after a reload too.
    await application.selectOption({ label: 'Jupyter Notebook' });
    await launch.getByRole('button', { name: 'Launch' }).click();
    await launch.getByRole('status').filter({ hasText: /./ }).waitFor();
    await tab.reload();
    await application.waitFor();
    assert.equal(await application.locator('option:checked').textContent(), 'Jupyter Notebook');
    await tab.screenshot({ path: join(SHOTS, 'everyday-launch-last-application.png'), fullPage: true });

    // An application that is gone falls back to the first interactive one.
    await tab.evaluate(() => localStorage.setItem('vantrel.launch.last', 'removed_plugin'));
    await tab.reload();
    await application.waitFor();
    assert.equal(await application.locator('option:checked').textContent(), 'Remote Desktop');
    // The tab stays open: Vantrel ends a moment after its last tab closes.
  });

  test('a tab without a sign-in says so once, with the way back', async () => {
    // A new tab has no token: it is kept by the tab that signed in.
    const tab = await chromium.context.newPage();
    await tab.goto(`${origin}/ui/index.html`);
    await tab.locator('#nav').getByRole('link', { name: 'Jobs' }).click();
    const banner = tab.locator('#signed-out-banner');
    await banner.waitFor();
    assert.ok((await banner.innerText()).includes(WAY_BACK), await banner.innerText());
    const launchSection = tab.getByRole('region', { name: 'Launch' });
    await launchSection.getByText('Not loaded: see the message at the top of the page.').waitFor();
    await tab.getByRole('region', { name: 'Sign-in' }).getByText('Not loaded: see the message').waitFor();
    assert.equal(await tab.getByRole('button', { name: /Sign in with/ }).count(), 0);
    assert.equal(await timesSaid(tab, NOT_SIGNED_IN), 1, await tab.locator('body').innerText());
    await tab.screenshot({ path: join(SHOTS, 'everyday-signed-out.png'), fullPage: true });
  });

  test('a tab that outlived its Vantrel says so once, and what to do', async () => {
    const { results: link } = await fetch(`${API}/sign-in-link`, {
      method: 'POST', headers: { 'X-Vantrel-Token': await vantrel.apiToken() },
    }).then((r) => r.json());
    const tab = await jobsTab(link);
    await tab.getByRole('form', { name: 'Launch an application' }).waitFor();

    await vantrel.stop();
    vantrel = await startVantrel();
    await vantrel.apiToken();
    const banner = tab.locator('#restarted-banner');
    await banner.waitFor({ timeout: 30_000 });
    assert.match(await banner.innerText(), /^Vantrel restarted: .*run Vantrel again for a new link\.$/s);
    assert.equal(await tab.locator('#signed-out-banner').count(), 0);
    assert.equal(await tab.getByRole('alert').filter({ hasText: /restarted|signed in/ }).count(), 1);
    // No reload is offered: the new Vantrel's sign-in is not this page's.
    assert.equal(await banner.getByRole('button').count(), 0);
    await tab.screenshot({ path: join(SHOTS, 'everyday-restarted.png'), fullPage: true });
    await tab.close();
  });
});
