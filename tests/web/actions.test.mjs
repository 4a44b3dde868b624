// What the player's clicks do: Join, Connect, Update, sign-in and sign-out,
// and how the page behaves when the launcher goes away under it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  startHost, startBrowser, openPage, until, textIs, row, feedAndDraw, feedRow,
} from './harness.mjs';

let host, browser;
before(async () => {
  browser = await startBrowser();
  host = await startHost();
});
after(async () => {
  await host?.close();
  await browser?.close();
});

async function signedInPage() {
  await host.signIn();
  const page = await openPage(browser, host);
  await feedAndDraw(host, page, { servers: [feedRow('prod1'), feedRow('prod2')], launcher_online: 5 },
    (l) => l.some((r) => r.name === 'prod1' && r.button === 'Join' && !r.disabled));
  return page;
}

const btn = (name) => `.row[data-name="${name}"] button`;

test('Join launches the game and shows the outcome for a while', async () => {
  const page = await signedInPage();
  const cases = [
    { waitError: '', text: 'Launched', tooltip: null, hold: 4000 },
    {
      waitError: 'no front answered',
      text: "Can't join",
      tooltip: 'cannot connect: no front answered',
      hold: 3000,
    },
  ];
  for (const [i, c] of cases.entries()) {
    await host.set({ wait_error: c.waitError });
    const before = (await host.calls()).games.length;
    await page.click(btn('prod1'));
    await textIs(page, btn('prod1'), c.text);
    const r = await row(page, 'prod1');
    assert.deepEqual([r.disabled, r.tooltip], [true, c.tooltip], c.text);
    // The outcome stays until its time is up, whatever events arrive meanwhile.
    await page.clock.runFor(c.hold - 500);
    await host.feed({ servers: [feedRow('prod1'), feedRow('prod2')], launcher_online: 6 + i });
    await textIs(page, '#online', ` · ${6 + i} players on the launcher`);
    assert.equal((await row(page, 'prod1')).button, c.text);
    await page.clock.runFor(500);
    await textIs(page, btn('prod1'), 'Join');
    assert.equal((await row(page, 'prod1')).disabled, false);
    const games = (await host.calls()).games;
    if (c.waitError) assert.equal(games.length, before, 'no launch after a failed dial');
    else assert.deepEqual(games.at(-1), { app: '1250', args: ['127.0.0.1:7707'] });
  }
  assert.deepEqual(page.posts().filter((p) => p.startsWith('/play')), ['/play?server=prod1', '/play?server=prod1']);
  await host.set({ wait_error: '' });
  await page.close();
});

test('Connect joins by address, Enter works too, and errors show a cross', async () => {
  const page = await signedInPage();
  await page.click('#connect');  // empty: nothing happens
  assert.equal(await page.textContent('#connect'), 'Connect');

  await page.fill('#ip', '  203.0.113.9:7707  ');
  await page.press('#ip', 'Enter');
  await textIs(page, '#connect', 'Launched');
  assert.equal(await page.isDisabled('#connect'), true);
  assert.deepEqual((await host.calls()).games.at(-1), { app: '1250', args: ['203.0.113.9:7707'] });
  assert.ok(page.posts().includes('/connect?addr=203.0.113.9%3A7707'), JSON.stringify(page.posts()));
  await page.clock.runFor(4000);
  await textIs(page, '#connect', 'Connect');
  assert.equal(await page.isDisabled('#connect'), false);

  await page.fill('#ip', 'no-port-here');
  await page.click('#connect');
  await textIs(page, '#connect', '✗');
  assert.equal(await page.getAttribute('#connect', 'title'), 'enter host:port (e.g. 1.2.3.4:7707)');
  await page.clock.runFor(3000);
  await textIs(page, '#connect', 'Connect');
  await page.close();
});

test('update banner: optional, required, notes cut to 300 characters', async () => {
  const page = await openPage(browser, host);
  assert.equal(await page.locator('#update-banner').isHidden(), true);
  const notes = 'Faster relay reconnects. '.repeat(20);  // 500 characters
  const cases = [
    {
      set: { update_avail: '1.3.0', update_notes: '', min_client: '' },
      msg: 'Launcher v1.3.0 is available.',
      title: null,
      required: false,
    },
    {
      set: { update_avail: '1.3.0', update_notes: notes },
      msg: 'Launcher v1.3.0 is available. - ' + notes.slice(0, 300),
      title: notes,
      required: false,
    },
    {
      set: { update_avail: '', update_notes: '', min_client: '1.3.0' },
      msg: 'Update required - this launcher version is out of date.',
      title: null,
      required: true,
    },
  ];
  for (const c of cases) {
    await host.set(c.set);
    await page.clock.runFor(5000);
    await textIs(page, '#update-msg', c.msg);
    assert.equal(await page.getAttribute('#update-msg', 'title'), c.title);
    assert.equal(await page.locator('#update-banner').isVisible(), true);
    assert.equal(await page.$eval('#update-banner', (b) => b.classList.contains('required')), c.required);
  }
  await host.set({ min_client: '' });
  await page.clock.runFor(5000);
  await until(() => page.locator('#update-banner').isHidden(), 'the banner to hide');
  await page.close();
});

test('update banner: a copy the package manager owns shows its hint in place of Update now', async () => {
  await host.set({ update_avail: '1.3.0', update_notes: '', min_client: '', update_hint: 'Update it with apt.' });
  const page = await openPage(browser, host);
  await until(() => page.locator('#update-hint').isVisible(), 'the hint');
  await textIs(page, '#update-hint', 'Update it with apt.');
  await textIs(page, '#update-msg', 'Launcher v1.3.0 is available.');
  assert.equal(await page.locator('#update-run').isHidden(), true);
  assert.equal(await page.locator('#update-manual').isHidden(), true);
  await host.set({ update_hint: '' });
  await page.clock.runFor(5000);
  await until(() => page.locator('#update-run').isVisible(), 'the button to come back');
  assert.equal(await page.locator('#update-hint').isHidden(), true);
  await host.set({ update_avail: '' });
  await page.close();
});

test('Update now: a failure is shown and undone, a success restarts', async () => {
  await host.set({ update_avail: '1.3.0', update_error: 'manifest signature does not verify' });
  const page = await openPage(browser, host);
  await until(() => page.locator('#update-run').isVisible(), 'the banner');
  await page.click('#update-run');
  await textIs(page, '#update-run', "Can't update");
  assert.equal(await page.getAttribute('#update-run', 'title'), 'update failed: manifest signature does not verify');
  assert.equal(await page.isDisabled('#update-run'), true);
  await page.clock.runFor(4000);
  await textIs(page, '#update-run', 'Update now');
  assert.equal(await page.isDisabled('#update-run'), false);

  await host.set({ update_error: '' });
  await page.click('#update-run');
  await textIs(page, '#update-run', 'Restarting…');
  await page.clock.runFor(60000);
  assert.equal(await page.textContent('#update-run'), 'Restarting…');
  await until(async () => (await host.calls()).quits === 1, 'the launcher to quit');
  assert.equal((await host.calls()).updates, 2);
  await host.set({ update_avail: '' });
  await page.close();
});

test('Update now: the banner shows the download as it comes, then updating', async () => {
  await host.set({ update_avail: '1.3.0', update_error: '', update_progress: null });
  const page = await openPage(browser, host);
  await until(() => page.locator('#update-run').isVisible(), 'the banner');
  assert.equal(await page.locator('#update-progress').isHidden(), true);

  const cases = [
    { progress: { received: 26214400, total: 104857600 }, text: '25.0 of 100.0 MB', value: 26214400, max: 104857600 },
    { progress: { received: 3145728, total: -1 }, text: '3.0 MB', value: null, max: null },
  ];
  for (const c of cases) {
    await host.set({ update_progress: c.progress });
    await textIs(page, '#update-got', c.text);
    assert.equal(await page.locator('#update-progress').isVisible(), true);
    const bar = await page.$eval('#update-bar', (b) => ({
      value: b.hasAttribute('value') ? b.value : null,
      max: b.hasAttribute('max') ? b.max : null,
    }));
    if (c.value !== null) assert.deepEqual(bar, { value: c.value, max: c.max });
    else assert.equal(bar.value, null);
  }
  await host.set({ update_progress: null });
  await until(() => page.locator('#update-progress').isHidden(), 'the progress to go');

  const quitsBefore = (await host.calls()).quits;
  await page.click('#update-run');
  await textIs(page, '#update-run', 'Restarting…');
  await textIs(page, '#update-got', 'updating');
  assert.equal(await page.$eval('#update-bar', (b) => b.value === b.max), true);
  // Later events without progress leave it at that.
  await page.waitForTimeout(1500);
  assert.equal(await page.locator('#update-progress').isVisible(), true);
  await until(async () => (await host.calls()).quits === quitsBefore + 1, 'the launcher to quit');
  await host.set({ update_avail: '' });
  await page.close();
});

test('Sign in via Steam waits for the portal, then shows the player', async () => {
  await host.signOut();
  const page = await openPage(browser, host);
  await until(() => page.locator('#steam-login').isVisible(), 'the sign-in button');
  await page.click('#steam-login');
  await textIs(page, '#steam-login', 'Waiting for Steam…');
  assert.equal(await page.isDisabled('#steam-login'), true);
  const opened = await until(async () => (await host.calls()).browser.find((u) => u.includes('/launcher/login?cb=')),
    'the portal sign-in page');
  const cb = new URL(opened).searchParams.get('cb');
  assert.match(cb, new RegExp('^' + host.base + '/auth/token\\?state=[A-Za-z0-9_-]{22}$'), opened);

  // Polls while signed out keep waiting.
  await page.clock.runFor(3000);
  await page.clock.runFor(3000);
  assert.equal(await page.textContent('#steam-login'), 'Waiting for Steam…');

  await host.signIn('76561198000000003', 'Ash <i>Walker</i>');
  await page.clock.runFor(3000);
  await textIs(page, '#who', 'Ash <i>Walker</i>');
  assert.equal(await page.locator('#who i').count(), 0);
  // The name is the portal's word; the verified sid stands beside it.
  assert.equal(await page.getAttribute('#who', 'title'), 'Ash <i>Walker</i> (name not verified)');
  assert.equal(await page.locator('#who-sid').isVisible(), true);
  assert.equal(await page.textContent('#who-sid'), '76561198000000003');
  assert.equal(await page.locator('#steam-login').isHidden(), true);
  assert.equal(await page.textContent('#steam-login'), 'Sign in via Steam');
  assert.equal(await page.isDisabled('#steam-login'), false);

  await page.click('#signout');
  await until(() => page.locator('#steam-login').isVisible(), 'signed out');
  assert.equal(await page.locator('#who').isHidden(), true);
  assert.equal(await page.locator('#who-sid').isHidden(), true);
  assert.equal(await page.locator('#signout').isHidden(), true);
  assert.ok(page.posts().includes('/auth/logout'));
  await page.close();
});

test('the sign-in wait ends at once when the browser cannot be opened', async () => {
  await host.signOut();
  await host.set({ browser_error: 'no browser here' });
  const page = await openPage(browser, host);
  await until(() => page.locator('#steam-login').isVisible(), 'the sign-in button');
  const before = (await host.calls()).browser.length;
  await page.click('#steam-login');  // shows "Waiting for Steam…" before it posts
  await until(async () => (await host.calls()).browser.length > before, 'the sign-in request');
  await textIs(page, '#steam-login', 'Sign in via Steam');  // with the clock stopped: no poll ended it
  assert.equal(await page.isDisabled('#steam-login'), false);
  await host.set({ browser_error: '' });
  await page.close();
});

test('the sign-in wait gives up after 60 polls', async () => {
  await host.signOut();
  const page = await openPage(browser, host);
  await until(() => page.locator('#steam-login').isVisible(), 'the sign-in button');
  await page.click('#steam-login');
  await textIs(page, '#steam-login', 'Waiting for Steam…');
  await page.clock.runFor(59 * 3000);
  assert.equal(await page.textContent('#steam-login'), 'Waiting for Steam…');
  await page.clock.runFor(3000);
  await textIs(page, '#steam-login', 'Sign in via Steam');
  assert.equal(await page.isDisabled('#steam-login'), false);
  await page.close();
});

test('a lost stream disables Join until the launcher is back', async () => {
  const page = await signedInPage();
  await host.cmd({ cmd: 'stop' });
  await textIs(page, '#online', ' - launcher not running');
  assert.equal((await row(page, 'prod1')).disabled, true);
  assert.equal((await row(page, 'prod1')).button, 'Join');

  await host.cmd({ cmd: 'restart' });
  await page.clock.runFor(10000);  // in case the page waits before reopening the stream
  await textIs(page, '#online', ' · 5 players on the launcher');
  assert.equal((await row(page, 'prod1')).disabled, false);
  await page.close();
});

test('the page keeps to its content policy, and another site cannot frame it', async () => {
  await host.signIn();
  const page = await browser.context.newPage();
  const refused = [];
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) refused.push(m.text());
  });
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.violations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  const res = await page.goto(host.base + '/?native=1');
  assert.equal(res.headers()['x-frame-options'], 'DENY');
  assert.equal(res.headers()['content-security-policy'], "default-src 'self'; frame-ancestors 'none'");
  await feedAndDraw(host, page, { servers: [feedRow('prod1'), feedRow('csproddiablo')], launcher_online: 5 },
    (l) => l.some((r) => r.name === 'prod1' && r.button === 'Join' && !r.disabled));
  await until(() => page.$eval('img.banner', (i) => i.complete && i.naturalWidth === 850), 'the banner');
  await until(() => page.$eval('img.logo', (i) => i.complete && i.naturalWidth > 0), 'the logo');
  await until(async () => (await page.locator('#quick-links a').count()) > 0, 'the quick-access cards');
  await page.click('.tab[data-proj="bramble"]');
  await until(async () => (await page.locator('#panel-bramble').isVisible()), 'the Bramble tab');
  assert.deepEqual(await page.evaluate(() => window.violations), []);
  assert.deepEqual(refused, []);
  await page.close();

  // A page of another site (here another loopback port, so the browser lets
  // it reach the panel at all) that puts the panel in a frame gets nothing
  // shown: once the frame has loaded, it holds the browser's refusal.
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<iframe src="${host.base}/" onload="document.title='framed'"></iframe>`);
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const framer = await browser.context.newPage();
  let panelLoads = 0;
  framer.on('response', (r) => { if (r.url() === host.base + '/') panelLoads++; });
  await framer.goto(`http://127.0.0.1:${site.address().port}/`);
  await until(async () => (await framer.title()) === 'framed', 'the frame to load');
  assert.equal(panelLoads, 1);  // the panel answered; the browser would not show it
  const inner = framer.frames().find((f) => f !== framer.mainFrame());
  assert.notEqual(inner.url(), host.base + '/');
  assert.equal(await inner.$('#servers'), null);
  await framer.close();
  site.closeAllConnections();
  await new Promise((r) => site.close(r));
});

test('a page of another site cannot make the launcher act, and its event stream is refused', async () => {
  await host.signIn();
  const before = await host.calls();
  // What any page can send without asking the panel first: an image and a
  // link by GET, a form and a no-cors fetch by POST, an event stream.
  const attack = (base) => `<!doctype html><title>attack</title>
<img src="${base}/play?server=prod1">
<img src="${base}/open/download">
<img src="${base}/win/close">
<form id="f" method="post" action="${base}/connect?addr=203.0.113.9%3A7707" target="sink"></form>
<iframe name="sink"></iframe>
<script>
  const done = [];
  const note = (what) => { done.push(what); document.title = 'attack ' + done.length; };
  // An image may have failed before this script ran: its event is gone then.
  for (const img of document.images) {
    if (img.complete) note('img');
    else img.onerror = img.onload = () => note('img');
  }
  fetch('${base}/play?server=prod1', { method: 'POST', mode: 'no-cors' }).then(() => note('post'), () => note('post'));
  fetch('${base}/update/run', { method: 'POST', mode: 'no-cors' }).then(() => note('update'), () => note('update'));
  const es = new EventSource('${base}/events');
  es.onerror = () => { es.close(); note('events'); };
  document.querySelector('iframe').onload = () => note('form');
  document.getElementById('f').submit();
</script>`;
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(attack(host.base));
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const attacker = await browser.context.newPage();
  try {
    const answers = [];
    attacker.on('response', (r) => { if (r.url().startsWith(host.base)) answers.push(r.status()); });
    await attacker.goto(`http://127.0.0.1:${site.address().port}/`);
    await until(async () => Number((await attacker.title()).split(' ')[1]) >= 7, 'every request of the attack');
    const after = await host.calls();
    assert.deepEqual(after.games, before.games);
    assert.deepEqual(after.browser, before.browser);
    assert.equal(after.updates, before.updates);
    assert.deepEqual(after.win, before.win);
    // Those the browser reports (it may hide a blocked image's answer) are refusals.
    assert.ok(answers.length > 0 && answers.every((s) => s === 403 || s === 405), JSON.stringify(answers));
  } finally {
    await attacker.close();
    site.closeAllConnections();
    await new Promise((r) => site.close(r));
  }

  // The launcher's own page still acts.
  const page = await signedInPage();
  await page.click(btn('prod1'));
  await textIs(page, btn('prod1'), 'Launched');
  assert.deepEqual((await host.calls()).games.at(-1), { app: '1250', args: ['127.0.0.1:7707'] });
  await page.close();
});
