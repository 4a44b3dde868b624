// Pictures of the page with live rows from the built-in server table, as the
// native window shows it, saved for people to look at (WEB_ARTIFACTS).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startHost, startBrowser, openPage, until, rows, feedRow } from './harness.mjs';

const LIVE = {
  servers: [
    { name: 'prod1', label: 'Oakhurst - Normal & Hard', up: true, map: 'KF-BioticsLab', players: 4, max_players: 6 },
    { name: 'prod2', label: 'Oakhurst - Hard & HoE', up: true, map: 'KF-WestLondon', players: 6, max_players: 6 },
    { name: 'csproddiablo', label: 'CS 1.6 - Diablo', up: true, map: 'de_dust2', players: 17, max_players: 32 },
    { name: 'csprodswarm', label: 'CS 1.6 - Swarm BETA', up: false },
    { name: 'rustprod', label: 'Rust - 2x Trios', up: true, map: 'Procedural Map', players: 61, max_players: 100 },
    { name: '7d2dprod', label: '7D2D - Undead Legacy BETA', up: true, map: 'Navezgane', players: 3, max_players: 8 },
  ],
  launcher_online: 94,
};

let host, browser;
before(async () => {
  browser = await startBrowser();
  host = await startHost({ views: null });
});
after(async () => {
  await host?.close();
  await browser?.close();
});

test('screenshots of live tabs', async () => {
  await host.signIn('76561198000000009', 'Rook');
  await host.set({ ping: 38, granted: ['dev'] });
  await host.feed(LIVE);
  const page = await openPage(browser, host, '?native=1');
  await until(async () => (await rows(page)).some((r) => r.name === 'prod1' && r.button === 'Join' && !r.disabled),
    'live rows');
  await until(async () => (await page.textContent('#who')) === 'Rook', 'the player name');
  await until(() => page.$eval('img.banner', (i) => i.complete && i.naturalWidth === 850), 'the banner');
  await until(() => page.$eval('img.logo', (i) => i.complete && i.naturalWidth === 256), 'the logo');

  const dir = process.env.WEB_ARTIFACTS;
  await page.screenshot({ path: path.join(dir, 'oakhurst.png') });
  await page.click('.tab[data-proj="dunmore"]');
  await page.screenshot({ path: path.join(dir, 'dunmore.png') });

  // The page itself never scrolls: the column fits the window exactly.
  const overflow = await page.evaluate(() => [document.documentElement.scrollHeight, innerHeight]);
  assert.equal(overflow[0], overflow[1]);
  await page.close();
});

test('screenshot of a signed-out browser tab with a required update', async () => {
  const other = await startHost();
  try {
    await other.set({ min_client: '1.3.0', update_notes: 'Relay reconnects twice as fast; Dunmore servers listed.' });
    await other.feed({ servers: [feedRow('prod1'), feedRow('prod2', { up: false })], launcher_online: 1 });
    const page = await openPage(browser, other);
    await page.setViewportSize({ width: 1280, height: 720 });
    await until(async () => (await rows(page)).some((r) => r.name === 'prod1' && r.button === 'Sign in'), 'gated rows');
    await until(() => page.locator('#update-banner').isVisible(), 'the banner');
    await page.screenshot({ path: path.join(process.env.WEB_ARTIFACTS, 'signed-out.png') });
    await page.click('.tab[data-proj="cinder"]');
    await page.screenshot({ path: path.join(process.env.WEB_ARTIFACTS, 'cinder-soon.png') });
    await page.close();
  } finally {
    await other.close();
  }
});
