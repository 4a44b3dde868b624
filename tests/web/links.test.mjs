// Quick-access cards, external links and the native window's title bar, in
// both page modes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, startBrowser, openPage, until, textIs } from './harness.mjs';

const ACCOUNT = 'https://account.tarn.example';
const LINKS = [
  { key: 'hub', label: 'TARN hub', desc: 'Everything in one place', url: ACCOUNT + '/', proj: '', role: '' },
  { key: 'shop', label: 'Shop', desc: 'Oakhurst shop', url: ACCOUNT + '/shop/oakhurst', proj: 'oakhurst', role: '' },
  { key: 'shop', label: 'Shop', desc: 'Bramble shop', url: ACCOUNT + '/shop/cs16', proj: 'bramble', role: '' },
  { key: 'mapper', label: 'Map management', desc: '', url: 'https://maps.tarn.example/', proj: 'oakhurst', role: 'mapper' },
  { key: 'admin', label: 'Admin desk', desc: 'Staff only', url: ACCOUNT + '/admin', proj: '', role: 'admin' },
];

let host, browser;
before(async () => {
  browser = await startBrowser();
  host = await startHost();
  await host.set({ links: LINKS });
});
after(async () => {
  await host?.close();
  await browser?.close();
});

async function cards(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#quick-links .card'), (a) => [
      a.querySelector('.card-label').textContent,
      a.querySelector('.card-desc').textContent,
      a.title,
    ]));
}

test('cards follow the tab and the mapper role; other roles never show', async () => {
  await host.signOut();
  const page = await openPage(browser, host);
  const oakhurst = [
    ['TARN hub', 'Everything in one place', 'account.tarn.example'],
    ['Shop', 'Oakhurst shop', 'account.tarn.example/shop/oakhurst'],
  ];
  await until(async () => (await cards(page)).length === 2, 'the Oakhurst cards');
  assert.deepEqual(await cards(page), oakhurst);

  await page.click('.tab[data-proj="bramble"]');
  assert.deepEqual(await cards(page), [
    ['TARN hub', 'Everything in one place', 'account.tarn.example'],
    ['Shop', 'Bramble shop', 'account.tarn.example/shop/cs16'],
  ]);
  assert.equal(await page.locator('#panel-bramble').isVisible(), true);
  assert.equal(await page.locator('#panel-oakhurst').isHidden(), true);
  assert.equal(await page.$eval('.tab.selected', (t) => t.dataset.proj), 'bramble');

  await host.signIn();
  await host.set({ granted: ['role:mapper'] });
  await page.clock.runFor(5000);
  await page.click('.tab[data-proj="oakhurst"]');
  await until(async () => (await cards(page)).length === 3, 'the mapper card');
  assert.deepEqual((await cards(page))[2], ['Map management', '', 'maps.tarn.example']);

  // An empty answer keeps the cards; a later full one replaces them.
  await host.set({ links: [] });
  const answered = page.waitForResponse((r) => r.url().endsWith('/links'));
  await page.clock.runFor(120000);
  assert.equal(await (await answered).text(), '{"links":[]}\n');
  await page.evaluate(() => fetch('/links').then((r) => r.json()));  // let the page's own answer be handled
  assert.equal((await cards(page)).length, 3);
  await host.set({ links: [LINKS[0]] });
  await page.clock.runFor(120000);
  await until(async () => (await cards(page)).length === 1, 'the new list');

  await host.set({ links: LINKS, granted: [] });
  await page.close();
});

test('browser mode: no title bar, links open new tabs without the launcher', async () => {
  const page = await openPage(browser, host);
  assert.equal(await page.locator('#titlebar').isHidden(), true);
  await until(async () => (await cards(page)).length >= 2, 'cards');
  assert.equal(await page.getAttribute('#discord', 'title'), 'tarn.example');
  for (const sel of ['#discord', '#quick-links .card >> nth=0']) {
    const [tab] = await Promise.all([browser.context.waitForEvent('page'), page.click(sel)]);
    await tab.close();
  }
  assert.deepEqual(page.posts(), []);
  assert.deepEqual((await host.calls()).browser.filter((u) => !u.includes('/launcher/login')), []);
  await page.close();
});

test('native mode: title bar commands, drag, and links through the launcher', async () => {
  await host.set({ window: true, update_avail: '1.3.0' });
  const page = await openPage(browser, host, '?native=1');
  assert.equal(await page.locator('#titlebar').isVisible(), true);
  assert.equal(await page.textContent('.tb-caption'), 'TARN LAUNCHER');
  assert.equal(await page.getAttribute('#tb-min', 'title'), 'Minimize');
  assert.equal(await page.getAttribute('#tb-close', 'title'), 'Close');

  await page.click('#tb-min');
  const bar = await page.locator('#titlebar').boundingBox();
  await page.mouse.move(bar.x + 100, bar.y + bar.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('#tb-close');
  await until(async () => (await host.calls()).win.length === 3, 'three window commands');
  assert.deepEqual((await host.calls()).win, ['minimize', 'drag', 'close']);

  await until(() => page.locator('#update-banner').isVisible(), 'the update banner');
  await until(async () => (await cards(page)).length === 2, 'cards');
  const pagesBefore = browser.context.pages().length;
  await page.click('#discord');
  await page.click('.update-manual');
  await page.click('#quick-links .card >> nth=1');
  await until(async () => page.posts().length >= 6, 'the open requests');
  assert.deepEqual(page.posts().filter((p) => p.startsWith('/open/')),
    ['/open/discord', '/open/downloads', '/open/link?key=shop&proj=oakhurst']);
  assert.equal(browser.context.pages().length, pagesBefore, 'no new tab in native mode');
  await until(async () => (await host.calls()).browser.includes(ACCOUNT + '/shop/oakhurst'), 'the shop opened');
  await host.set({ window: false, update_avail: '' });
  await page.close();
});
