// The connection view: the round-trip chart and figures drawn from "/diag",
// live samples from the event stream, the copied report, closing, and the
// fit in the native window. "/diag" is answered by the test with a known
// document; the real panel host serves the page itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startHost, startBrowser, openPage, until, textIs } from './harness.mjs';

const NOW = 1765000000000;
const KB = 1024;

// One sample a second, oldest first; each step adds the given counter
// increments to the previous sample.
function history({ n, end = NOW, rtt = () => 30000, rttVar = () => 2500, up = () => true, step = {} }) {
  const base = { packets_sent: 100, packets_lost: 0, datagrams_sent: 40, datagrams_received: 40,
    bytes_up: 8 * KB, bytes_down: 8 * KB };
  const out = [];
  let c = { packets_sent: 1000, packets_lost: 2, datagrams_sent: 500, datagrams_received: 490,
    bytes_up: 100000, bytes_down: 90000 };
  for (let i = 0; i < n; i++) {
    const t = end - (n - 1 - i) * 1000;
    const isUp = up(i, t);
    const incAt = { ...base, ...(typeof step === 'function' ? step(i) : step) };
    if (i > 0) c = Object.fromEntries(Object.entries(c).map(([k, v]) => [k, v + incAt[k]]));
    out.push({
      t, rtt_us: isUp ? rtt(i, t) : 0, rtt_latest_us: isUp ? rtt(i, t) + 400 : 0, rtt_var_us: isUp ? rttVar(i) : 0,
      ...c, dropped: { queue_full: 0, too_large: 0, reassembly_expired: 0 }, bulk_frames: 2, up: isUp,
    });
  }
  return out;
}

function diagDoc(fields = {}) {
  const hist = fields.history ?? [];
  return {
    version: '1.2.17', platform: 'linux/amd64', quic: 'ngtcp2 1.11.0', now: NOW,
    leg: { front: 'relay.example.net:443', protocol: 1, up_ms: 754000 },
    legs_made: 3,
    reconnects: [
      { at: NOW - 3000000, reason: 'front closed the connection: going away' },
      { at: NOW - 800000, reason: 'no answer from the front - idle timeout' },
    ],
    current: hist.length ? hist[hist.length - 1] : null,
    flows: [{ port: 7707, sent: 10, received: 9 }],
    history: hist,
    log: ['tunnel: leg up to relay.example.net:443', 'tunnel: auth token=[redacted]'],
    ...fields,
  };
}

// Answers "/diag" with seen.doc (replaceable) and counts the requests.
async function serveDiag(page, doc) {
  const seen = { count: 0, doc };
  await page.route('**/diag', (route) => {
    seen.count += 1;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(seen.doc) });
  });
  return seen;
}

// The event stream under the test's control: each push() is delivered as
// one connection carrying one message; the page's EventSource reconnects for
// the next one. Keeps the real host's own samples off the chart.
async function controlledEvents(page) {
  const queue = [];
  const waiters = [];
  const state = { connections: 0 };
  await page.route('**/events', async (route) => {
    state.connections += 1;
    const doc = queue.length ? queue.shift() : await new Promise((r) => waiters.push(r));
    const body = 'retry: 50\ndata: ' + JSON.stringify(doc) + '\n\n';
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body }).catch(() => {});
  });
  return {
    connections: () => state.connections,
    push(doc) {
      const w = waiters.shift();
      if (w) w(doc);
      else queue.push(doc);
    },
  };
}

async function openView(page) {
  await page.click('#diag-open');
  await until(() => page.locator('#diag').isVisible(), 'the connection view');
}

// The chart as drawn: each line's points, and the y of the top and zero grid lines.
function chart(page) {
  return page.evaluate(() => {
    const lines = Array.from(document.querySelectorAll('#diag-chart polyline.rtt-line'), (l) =>
      l.getAttribute('points').trim().split(/\s+/).map((p) => p.split(',').map(Number)));
    const gy = (sel) => Number(document.querySelector(sel)?.getAttribute('y1'));
    return {
      lines,
      top: gy('#diag-chart line.grid-max'),
      zero: gy('#diag-chart line.grid-zero'),
      max: document.querySelector('#diag-chart .axis-max')?.textContent ?? null,
      marks: document.querySelectorAll('#diag-chart .mark').length,
    };
  });
}

const stats = (page) => page.evaluate(() => Object.fromEntries(
  ['front', 'age', 'rtt', 'var', 'loss', 'up', 'down', 'dropped', 'flows'].map((k) => [k, document.getElementById('diag-' + k).textContent])));

const reasons = (page) => page.$$eval('#diag-reconnects .recon-why', (l) => l.map((e) => e.textContent));

let host, browser;
before(async () => {
  browser = await startBrowser();
  host = await startHost({ login: false });
});
after(async () => {
  await host?.close();
  await browser?.close();
});

test('chart, figures, front, age and reconnects from a known history', async () => {
  const rtts = [20000, 25000, 30000, 180000, 40000, 35000];
  const hist = history({ n: 6, rtt: (i) => rtts[i], step: { packets_sent: 200, packets_lost: 3,
    datagrams_sent: 50, datagrams_received: 48, bytes_up: 20 * KB, bytes_down: 10 * KB } });
  const page = await openPage(browser, host, '', controlledEvents);
  const seen = await serveDiag(page, diagDoc({ history: hist }));
  assert.equal(seen.count, 0, 'no /diag request while the view is closed');
  await openView(page);
  await until(async () => (await chart(page)).lines.length === 1, 'the chart');

  const c = await chart(page);
  assert.equal(c.max, '200 ms');
  assert.equal(c.lines[0].length, rtts.length, 'one point per sample');
  const xs = c.lines[0].map((p) => p[0]);
  assert.deepEqual(xs, xs.slice().sort((a, b) => a - b));
  c.lines[0].forEach(([, y], i) => {
    const want = c.zero - (rtts[i] / 200000) * (c.zero - c.top);
    assert.ok(Math.abs(y - want) < 0.11, `point ${i}: y ${y}, want ${want}`);
  });
  assert.equal(c.marks, 0, 'the reconnects lie before the chart window');

  // Rates from the last two samples: 3 of 200 packets lost, 50 and 48
  // datagrams, 20 KB up and 10 KB down in one second.
  assert.deepEqual(await stats(page), {
    front: 'relay.example.net:443', age: '12 min 34 s', rtt: '35 ms', var: '± 2.5 ms', loss: '1.5 %',
    up: '50 datagrams/s · 20.0 KB/s', down: '48 datagrams/s · 10.0 KB/s', dropped: '0',
    flows: '7707 - 10 sent, 9 received',
  });
  assert.equal(await page.textContent('#diag-status'), 'Connected to the relay');
  assert.deepEqual(await reasons(page), [  // newest first
    'no answer from the front - idle timeout', 'front closed the connection: going away']);
  assert.equal(await page.textContent('#diag-legs'), '3 legs this run');
  assert.equal(seen.count, 1);
  await page.close();
});

test('no leg: a plain message and no chart', async () => {
  const errors = [];
  const page = await openPage(browser, host, '', (p) => {
    p.on('pageerror', (e) => errors.push(e.message));
    return controlledEvents(p);
  });
  await serveDiag(page, diagDoc({ leg: null, current: null, history: [], reconnects: [], legs_made: 0, flows: [] }));
  await openView(page);
  await textIs(page, '#diag-status', 'Not connected - no relay connection is up');
  assert.equal(await page.locator('#diag-empty').isVisible(), true);
  assert.match(await page.textContent('#diag-empty'), /^No relay connection is up/);
  assert.equal(await page.locator('#diag-chart svg').count(), 0);
  for (const [k, v] of Object.entries(await stats(page))) assert.equal(v, '-', k);
  assert.deepEqual(await page.$$eval('#diag-reconnects li', (l) => l.map((e) => e.textContent)),
    ['No reconnects during this run.']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a sample on the event stream adds a point while the view is open', async () => {
  const hist = history({ n: 30 });
  let stream;
  const page = await openPage(browser, host, '', async (p) => { stream = await controlledEvents(p); });
  const seen = await serveDiag(page, diagDoc({ history: hist }));
  // A sample before the view opens is not kept. (The page has handled the
  // message once its stream comes back for the next.)
  const early = { ...hist[29], t: NOW + 500 };
  stream.push({ servers: [], online: -1, diag: early });
  await until(() => stream.connections() >= 2, 'the early sample to be delivered');
  await openView(page);
  await until(async () => (await chart(page)).lines[0]?.length === 30, 'the history');

  const next = { ...hist[29], t: NOW + 1000, rtt_us: 95000, packets_sent: hist[29].packets_sent + 100,
    packets_lost: hist[29].packets_lost + 10 };
  stream.push({ connected: true, online: -1, servers: [], diag: next });
  await until(async () => (await chart(page)).lines[0]?.length === 31, 'the live point');
  assert.equal((await chart(page)).max, '100 ms');
  await textIs(page, '#diag-rtt', '95 ms');
  assert.equal(await page.textContent('#diag-loss'), '10.0 %');
  assert.equal(await page.textContent('#diag-age'), '12 min 35 s');  // the leg aged with the sample

  // The same sample again (the stream can repeat one) adds nothing. The leg
  // going away is seen at once, and "/diag" is asked once more for why.
  stream.push({ servers: [], online: -1, diag: next });
  const gone = { ...next, t: NOW + 2000, up: false, rtt_us: 0 };
  const why = 'the front stopped answering (idle timeout)';
  seen.doc = diagDoc({ leg: null, history: [...hist, next, gone],
    reconnects: [...seen.doc.reconnects, { at: NOW + 2000, reason: why }] });
  stream.push({ servers: [], online: -1, diag: gone });
  await textIs(page, '#diag-status', 'Not connected - no relay connection is up');
  await until(async () => (await reasons(page))[0] === why, 'the new reason');
  assert.equal(seen.count, 2);
  assert.equal((await chart(page)).lines[0].length, 31);
  assert.equal(await page.textContent('#diag-rtt'), '-');
  await page.close();
});

test('Copy report puts the figures, reasons and log lines on the clipboard, nothing more', async () => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.base });
  const hist = history({ n: 10, rtt: (i) => 30000 + i * 1000, step: { packets_sent: 200, packets_lost: 3,
    datagrams_sent: 50, datagrams_received: 48, bytes_up: 20 * KB, bytes_down: 10 * KB } });
  const secret = 'tok_SECRET_6f1d2c';
  const doc = diagDoc({ history: hist, token: secret, psk: secret });
  doc.leg = { ...doc.leg, token: secret, pin: secret };
  doc.current = { ...doc.current, key: secret, dropped: { queue_full: 4, too_large: 1, reassembly_expired: 0 } };

  // The Clipboard API, and the copy command for web views that refuse it.
  for (const refuse of [false, true]) {
    const page = await openPage(browser, host, '', controlledEvents);
    await serveDiag(page, doc);
    if (refuse) {
      await page.evaluate(() => {
        navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
      });
    }
    await openView(page);
    await until(async () => (await chart(page)).lines.length === 1, 'the chart');
    await page.click('#diag-copy');
    await textIs(page, '#diag-copied', 'Report copied');
    const text = await page.evaluate(() => navigator.clipboard.readText());
    for (const want of [
      'Launcher: 1.2.17 (linux/amd64)',
      'QUIC library: ngtcp2 1.11.0',
      'Time: 2025-12-06 05:46:40 UTC',
      'Connection: up to relay.example.net:443, relay protocol 1, connected for 12 min 34 s',
      'Legs made: 3',
      'Round trip: 39 ms (latest 39 ms, variation 2.5 ms)',
      'Loss: 1.5 % (3 of 200 packets in 1 s)',
      'Up: 50 datagrams/s · 20.0 KB/s',
      'Down: 48 datagrams/s · 10.0 KB/s',
      'Dropped: queue full 4, too large 1, reassembly expired 0',
      'Game flows: port 7707 sent 10 received 9',
      '  2025-12-06 05:33:20 UTC  no answer from the front - idle timeout\n  2025-12-06 04:56:40 UTC  front closed the connection: going away',
      '  tunnel: leg up to relay.example.net:443\n  tunnel: auth token=[redacted]',
    ]) {
      assert.ok(text.includes(want), `${refuse ? 'fallback' : 'clipboard'}: missing ${JSON.stringify(want)} in:\n${text}`);
    }
    assert.ok(!text.includes(secret), 'a member the page does not show reached the report');
    assert.equal(text, await page.evaluate((d) => window.tarnDiag.report(d), {
      ...doc, current: doc.current, history: hist.slice(0, 9).concat([doc.current]),
    }));
    await page.close();
  }
});

test('the view closes with its button and with Escape', async () => {
  const page = await openPage(browser, host, '', controlledEvents);
  await serveDiag(page, diagDoc({ history: history({ n: 5 }) }));
  for (const close of [() => page.click('#diag-close'), () => page.keyboard.press('Escape')]) {
    await openView(page);
    await until(async () => (await chart(page)).lines.length === 1, 'the chart');
    await close();
    await until(() => page.locator('#diag').isHidden(), 'the view to close');
  }
  await page.close();
});

// Ten minutes with a lag spike and one reconnect, as a player might see them.
function realistic() {
  let seed = 7;
  const rnd = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const reconnectAt = 452;
  const hist = history({
    n: 600,
    up: (i) => i < reconnectAt || i > reconnectAt + 3,
    rttVar: (i) => (i >= 300 && i < 322 ? 18000 : 2500) + Math.round(rnd() * 1500),
    rtt: (i) => {
      let ms = 38 + rnd() * 6 + (rnd() < 0.04 ? rnd() * 20 : 0);
      if (i >= 300 && i < 322) ms += 140 * Math.sin(((i - 300) / 22) * Math.PI) + rnd() * 30;
      return Math.round(ms * 1000);
    },
    step: (i) => ({ packets_sent: 120, packets_lost: i >= 300 && i < 322 ? 6 : rnd() < 0.05 ? 1 : 0,
      datagrams_sent: 64, datagrams_received: 62, bytes_up: 11 * KB, bytes_down: 27 * KB }),
  });
  return diagDoc({
    history: hist,
    leg: { front: 'fra-2.relay.tarn.gg:443', protocol: 1, up_ms: (600 - reconnectAt - 4) * 1000 },
    legs_made: 2,
    flows: [{ port: 7707, sent: 38211, received: 37102 }, { port: 7708, sent: 12, received: 12 }],
    reconnects: [{ at: hist[reconnectAt].t, reason: 'the front stopped answering (idle timeout) - reconnecting' }],
  });
}

test('the whole view fits the native window; a picture of it', async () => {
  const refused = [];
  const page = await openPage(browser, host, '?native=1', async (p) => {
    p.on('console', (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) refused.push(m.text());
    });
    await p.addInitScript(() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));
    });
    await controlledEvents(p);
  });
  await serveDiag(page, realistic());
  await openView(page);
  await until(async () => (await chart(page)).lines.length === 2, 'the chart in two stretches');
  const c = await chart(page);
  assert.equal(c.lines[0].length + c.lines[1].length, 596);
  assert.equal(c.marks, 1);

  const fit = await page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
    const panel = document.querySelector('.diag');
    return {
      view: [innerWidth, innerHeight],
      titlebar: r('#titlebar'),
      panel: r('.diag'),
      chart: r('#diag-chart svg'),
      stats: r('.diag-stats'),
      scroll: [panel.scrollHeight, panel.clientHeight, document.documentElement.scrollHeight],
      statsScroll: [document.querySelector('.diag-stats').scrollHeight, document.querySelector('.diag-stats').clientHeight],
    };
  });
  assert.deepEqual(fit.view, [1140, 560]);
  const inside = (a, b) => a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;
  const screen = { left: 0, top: fit.titlebar.bottom, right: 1140, bottom: 560 };
  for (const k of ['panel', 'chart', 'stats']) assert.ok(inside(fit[k], screen), k + ' ' + JSON.stringify(fit[k]));
  assert.ok(inside(fit.chart, fit.panel));
  assert.ok(fit.chart.height > 150, 'a chart tall enough to read: ' + fit.chart.height);
  assert.equal(fit.scroll[0], fit.scroll[1], 'the panel does not scroll');
  assert.equal(fit.scroll[2], 560, 'the page does not scroll');
  assert.equal(fit.statsScroll[0], fit.statsScroll[1], 'every figure is in sight');
  // The title bar stays above the view: the window can still be closed.
  assert.equal(await page.locator('#tb-close').isVisible(), true);

  await page.screenshot({ path: path.join(process.env.WEB_ARTIFACTS, 'connection-view.png') });
  // Drawing and copying keep to the panel's content policy.
  await page.click('#diag-copy');
  await until(async () => (await page.textContent('#diag-copied')) !== '', 'the copy');
  assert.deepEqual(await page.evaluate(() => window.violations), []);
  assert.deepEqual(refused, []);
  await page.close();
});
