// How the page draws the status event stream: rows, visibility, reveal of the
// coming-soon projects, the cells of up and down servers, the census and the
// sign-in gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startHost, startBrowser, openPage, until, textIs, rows, row, feedAndDraw, feedRow,
} from './harness.mjs';

let host, browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

async function withHost(opts, fn) {
  host = await startHost(opts);
  try {
    await fn(host);
  } finally {
    await host.close();
  }
}

test('the first event replaces the placeholders in every list', () =>
  withHost({ login: false }, async (host) => {
    const page = await openPage(browser, host);
    await until(async () => (await rows(page)).length === 4, 'four public rows');
    assert.equal(await page.locator('.placeholder').count(), 0);
    const list = await rows(page);
    assert.deepEqual(list.map((r) => [r.name, r.list]), [
      ['prod1', 'servers'],
      ['prod2', 'servers'],
      ['stray', 'servers'],  // an unknown project goes to Oakhurst
      ['csproddiablo', 'servers-bramble'],
    ]);
    // Before any feed every server is down.
    for (const r of list) {
      assert.deepEqual([r.down, r.map, r.players, r.ping, r.button, r.disabled],
        [true, 'offline', '-', '-', 'Join', true], r.name);
    }
    // Cinder and Dunmore have nothing visible: still coming soon.
    for (const p of ['cinder', 'dunmore']) {
      assert.equal(await page.locator(`#${p}-soon`).isVisible(), true);
      assert.equal(await page.locator(`#${p}-browser`).isHidden(), true);
    }
    await page.close();
  }));

test('up and down cells, ping and label refresh, markup shown as text', () =>
  withHost({ login: false }, async (host) => {
    const page = await openPage(browser, host);
    await host.set({ ping: 42 });
    const markup = '<img src=x onerror="document.title=1">Hard <b>&amp;</b> HoE';
    await feedAndDraw(host, page, {
      servers: [
        feedRow('prod1', { label: 'Normal & Hard', map: 'KF-Manor', players: 5, max_players: 6 }),
        feedRow('prod2', { label: markup, map: '' }),
        feedRow('csproddiablo', { up: false, label: 'Diablo', map: 'de_dust2', players: 9 }),
      ],
      launcher_online: 7,
    }, (l) => l.some((r) => r.label === 'Normal & Hard'));

    const p1 = await row(page, 'prod1');
    assert.deepEqual([p1.label, p1.title, p1.down, p1.map, p1.players, p1.ping, p1.disabled],
      ['Normal & Hard', 'Normal & Hard', false, 'KF-Manor', '5 / 6', '42 ms', false]);
    const p2 = await row(page, 'prod2');
    assert.deepEqual([p2.label, p2.map], [markup, '-']);
    assert.equal(await page.locator('.row img, .row b').count(), 0);
    assert.equal(await page.title(), 'TARN Launcher');
    const cs = await row(page, 'csproddiablo');
    assert.deepEqual([cs.label, cs.down, cs.map, cs.players, cs.ping, cs.disabled],
      ['Diablo', true, 'offline', '-', '-', true]);
    const dot = (name) => page.$eval(`.row[data-name="${name}"] .dot`, (d) => getComputedStyle(d).backgroundColor);
    assert.equal(await dot('prod1'), 'rgb(63, 185, 80)');
    assert.equal(await dot('csproddiablo'), 'rgb(200, 69, 46)');

    // No ping from the relay: "-"; a label the feed drops falls back to the table's.
    await host.set({ ping: 0 });
    await feedAndDraw(host, page, { servers: [feedRow('prod1', { map: 'KF-Farm' })] },
      (l) => l.find((r) => r.name === 'prod1').map === 'KF-Farm');
    const again = await row(page, 'prod1');
    assert.deepEqual([again.label, again.ping], ['Oakhurst - Normal & Hard', '-']);
    await page.close();
  }));

test('census wording', () =>
  withHost({ login: false }, async (host) => {
    const page = await openPage(browser, host);
    const cases = [
      [2, ' · 2 players on the launcher'],
      [1, ' · 1 player on the launcher'],
      [0, ' · 0 players on the launcher'],
      [-1, ''],
    ];
    for (const [online, want] of cases) {
      await host.feed({ servers: [], launcher_online: online });
      await textIs(page, '#online', want);
    }
    await page.close();
  }));

test('a granted DEV row appears, reveals its project and goes again', () =>
  withHost({}, async (host) => {
    const page = await openPage(browser, host);
    await until(async () => (await rows(page)).length === 4, 'public rows');
    await host.signIn();
    await host.set({ granted: ['rustdev', '7d2ddev', 'dev'] });
    await feedAndDraw(host, page, { servers: [feedRow('rustdev', { map: 'Barren' }), feedRow('7d2ddev')] },
      (l) => l.length === 7);

    const list = await rows(page);
    assert.equal(list.find((r) => r.name === 'dev').list, 'servers');
    assert.equal(list.find((r) => r.name === 'rustdev').list, 'servers-cinder');
    const d = list.find((r) => r.name === '7d2ddev');
    assert.deepEqual([d.list, d.addr], ['servers-dunmore', '127.0.0.1 : 30000']);
    for (const p of ['cinder', 'dunmore']) {
      await page.click(`.tab[data-proj="${p}"]`);
      assert.equal(await page.locator(`#${p}-soon`).isHidden(), true, p);
      assert.equal(await page.locator(`#${p}-note`).isHidden(), true, p);
      assert.equal(await page.locator(`#${p}-browser`).isVisible(), true, p);
    }
    assert.equal(await page.locator('.howto').isVisible(), true);

    // Revoking one grant removes that row only; signing out removes them all.
    await host.set({ granted: ['7d2ddev', 'dev'] });
    await until(async () => !(await row(page, 'rustdev')), 'the revoked row to go');
    assert.equal(await page.locator('#cinder-soon').isVisible(), true);
    assert.equal(await page.$eval('#cinder-note', (n) => n.hidden), false);
    assert.equal(await page.$eval('#cinder-browser', (n) => n.hidden), true);
    assert.ok(await row(page, '7d2ddev'));
    await host.signOut();
    await until(async () => (await rows(page)).length === 4, 'DEV rows to go after sign-out');
    assert.equal(await page.$eval('#dunmore-browser', (n) => n.hidden), true);
    await page.close();
  }));

test('the gate locks Join while signed out; down rows stay disabled', () =>
  withHost({}, async (host) => {
    const page = await openPage(browser, host);
    await feedAndDraw(host, page, { servers: [feedRow('prod1')] },
      (l) => l.length === 4 && l.every((r) => r.button === 'Sign in') && l.some((r) => r.name === 'prod1' && !r.down));
    for (const r of await rows(page)) {
      assert.deepEqual([r.button, r.disabled, r.tooltip], ['Sign in', true, 'Sign in with Steam to play'], r.name);
    }
    assert.equal(await page.locator('#steam-login').isVisible(), true);
    assert.equal(await page.locator('#who').isHidden(), true);

    await host.signIn('76561198000000002', '');
    await page.clock.runFor(5000);  // the first minute's /meta poll
    await until(async () => (await row(page, 'prod1')).button === 'Join', 'the gate to open');
    const p1 = await row(page, 'prod1');
    const p2 = await row(page, 'prod2');
    assert.deepEqual([p1.disabled, p1.tooltip], [false, null]);
    assert.deepEqual([p2.button, p2.disabled, p2.down], ['Join', true, true]);
    await textIs(page, '#who', '76561198000000002');  // no name from the portal: the sid
    assert.equal(await page.locator('#who-sid').isHidden(), true);  // not twice
    assert.equal(await page.locator('#signout').isVisible(), true);
    assert.equal(await page.locator('#steam-login').isHidden(), true);
    await page.close();
  }));

test('without sign-in in this build, Join is open and the sign-in controls stay hidden', () =>
  withHost({ login: false }, async (host) => {
    const page = await openPage(browser, host);
    await feedAndDraw(host, page, { servers: [feedRow('prod1')] },
      (l) => l.some((r) => r.name === 'prod1' && !r.down));
    await textIs(page, '#ver', ' · launcher v1.2.17');
    assert.deepEqual(await row(page, 'prod1').then((r) => [r.button, r.disabled]), ['Join', false]);
    for (const id of ['#steam-login', '#who', '#signout', '#update-banner']) {
      assert.equal(await page.locator(id).isHidden(), true, id);
    }
    await page.close();
  }));
