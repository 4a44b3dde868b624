// Shared pieces of the browser tests: the panel host (the real control panel
// on a loopback port, driven by line commands), Debian's Chromium through
// playwright-core, and a bounded wait.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const LIMIT = 15000;  // generous bound for anything the page or host must do

// What marks a request as the launcher's own; the panel acts on nothing else.
const OWN = { 'X-TARN-Caller': 'test' };

// The servers most tests use: one of each kind of row the page treats apart.
export const VIEWS = [
  { name: 'prod1', label: 'Oakhurst - Normal & Hard', project: 'oakhurst', public: true, local_game: 7707 },
  { name: 'prod2', label: 'Oakhurst - Hard & HoE', project: 'oakhurst', public: true, local_game: 7757 },
  { name: 'dev', label: 'Oakhurst - DEV', project: 'oakhurst', public: false, local_game: 7907 },
  { name: 'csproddiablo', label: 'CS 1.6 - Diablo', project: 'bramble', public: true, local_game: 27045 },
  { name: 'rustdev', label: 'Rust - DEV', project: 'cinder', public: false, local_game: 28015 },
  { name: '7d2ddev', label: '7D2D - Undead Legacy DEV', project: 'dunmore', public: false, local_game: 30000 },
  { name: 'stray', label: 'Stray', project: 'elsewhere', public: true, local_game: 7800 },
];

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts panel_host. views: an array as above, or null for the built-in table.
export async function startHost({ views = VIEWS, login = true } = {}) {
  const dir = tempDir('tarn-web-host-');
  const args = ['--state-dir', dir];
  if (views) {
    const file = path.join(dir, 'views.json');
    fs.writeFileSync(file, JSON.stringify(views));
    args.push('--views', file);
  }
  if (!login) args.push('--no-login');

  const env = { ...process.env };
  for (const k of Object.keys(env)) if (/_proxy$/i.test(k)) delete env[k];
  const proc = spawn(process.env.PANEL_HOST, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  const early = [];
  lines.on('line', (l) => {
    const msg = JSON.parse(l);
    const w = waiting.shift();
    if (w) w(msg);
    else early.push(msg);
  });
  const next = () =>
    new Promise((resolve, reject) => {
      if (early.length) return resolve(early.shift());
      const t = setTimeout(() => reject(new Error('panel_host did not answer')), LIMIT);
      waiting.push((m) => {
        clearTimeout(t);
        resolve(m);
      });
    });

  const ready = await next();
  if (!ready.ready) throw new Error('panel_host: ' + JSON.stringify(ready));
  const base = 'http://127.0.0.1:' + ready.port;

  let chain = Promise.resolve();
  const cmd = (c) => {
    const run = chain.then(async () => {
      proc.stdin.write(JSON.stringify(c) + '\n');
      const a = await next();
      if (!a.ok) throw new Error('panel_host ' + c.cmd + ': ' + JSON.stringify(a));
      return a;
    });
    chain = run.catch(() => {});
    return run;
  };

  return {
    base,
    cmd,
    feed: (doc) => cmd({ cmd: 'feed', doc }),
    set: (fields) => cmd({ cmd: 'set', ...fields }),
    calls: () => cmd({ cmd: 'calls' }),
    // Signs the player in as the page and the portal do: the panel starts
    // the sign-in, then the portal's redirect brings the token to the
    // panel's callback route (which takes one only while a sign-in it
    // started is pending).
    async signIn(sid = '76561198000000001', name = 'Rook') {
      const { token } = await cmd({ cmd: 'token', sid });
      const started = await fetch(base + '/auth/login', { method: 'POST', headers: OWN });
      if (!started.ok) throw new Error('sign-in not started: ' + started.status);
      // The portal sends the browser back to the callback it was given,
      // which carries the sign-in's value.
      const opened = (await cmd({ cmd: 'calls' })).browser.filter((u) => u.includes('/launcher/login?cb=')).at(-1);
      const cb = new URL(opened).searchParams.get('cb');
      const q = new URLSearchParams({ t: token, name });
      const res = await fetch(cb + '&' + q);
      const page = await res.text();
      if (!res.ok || !page.includes('<title>TARN - Signed in</title>')) {
        throw new Error('sign-in failed: ' + res.status + ' ' + page.slice(0, 200));
      }
    },
    async signOut() {
      await fetch(base + '/auth/logout', { method: 'POST', headers: OWN });
    },
    async close() {
      try {
        proc.stdin.write('{"cmd":"quit"}\n');
      } catch (e) {}
      const exited = new Promise((r) => proc.once('exit', r));
      const t = setTimeout(() => proc.kill('SIGKILL'), LIMIT);
      await exited;
      clearTimeout(t);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A Chromium with its own fresh profile that may reach loopback only.
export async function startBrowser() {
  const profile = tempDir('tarn-web-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1140, height: 560 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  // Links to the community's sites open new tabs in browser mode; none of
  // them may leave this machine.
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === '127.0.0.1') return route.continue();
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>elsewhere</title>' });
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page with its clock stopped: the page's timers fire only when
// the test moves the clock (page.clock.runFor), so a timed button state
// lasts exactly until the test says so, however slow the machine.
// prepare(page), when given, runs before the page loads (to route requests
// the page makes at once, such as its event stream).
const T0 = new Date('2026-01-01T12:00:00Z').getTime();
export async function openPage(browser, host, query = '', prepare = null) {
  const page = await browser.context.newPage();
  if (prepare) await prepare(page);
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(T0 + 1000);
  const requests = [];
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url() }));
  await page.goto(host.base + '/' + query);
  page.requests = requests;
  page.posts = () => requests.filter((r) => r.method === 'POST').map((r) => r.url.slice(host.base.length));
  return page;
}

// Polls fn until it returns a truthy value; fails after LIMIT with what fn
// last saw.
export async function until(fn, what = 'condition') {
  const end = Date.now() + LIMIT;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + ' (last: ' + JSON.stringify(last) + ')');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the element's text is exactly want.
export async function textIs(page, selector, want) {
  let seen;
  await until(async () => {
    seen = await page.locator(selector).textContent().catch(() => null);
    return seen === want;
  }, selector + ' to read ' + JSON.stringify(want) + ', saw ' + JSON.stringify(seen));
}

// The drawn state of every server row, read in one go inside the page (an
// element query from outside could see a row that is removed meanwhile).
export async function rows(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('.row'), (r) => {
      const btn = r.querySelector('button');
      return {
        name: r.dataset.name,
        list: r.parentElement.id,
        label: r.querySelector('.name').textContent,
        title: r.querySelector('.name').title,
        addr: r.querySelector('.addr')?.textContent ?? null,
        down: r.classList.contains('down'),
        map: r.querySelector('.cell-map').textContent,
        players: r.querySelector('.cell-players').textContent,
        ping: r.querySelector('.cell-ping').textContent,
        button: btn.textContent,
        disabled: btn.disabled,
        tooltip: btn.getAttribute('title'),
      };
    }),
  );
}

export async function row(page, name) {
  return (await rows(page)).find((r) => r.name === name);
}

// Feeds a status document and waits until the page has drawn it.
export async function feedAndDraw(host, page, doc, check) {
  await host.feed(doc);
  await until(async () => check(await rows(page)), 'the page to draw the feed');
}

export function feedRow(name, fields = {}) {
  return { name, label: '', up: true, map: 'KF-Farm', players: 3, max_players: 6, ...fields };
}
