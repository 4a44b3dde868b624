// The control panel's page logic. Everything the launcher sends is set as
// text (textContent / title), never as markup: labels, names and notes come
// from the portal and the player's own profile.
'use strict';

(function () {
  const PROJECTS = ['oakhurst', 'bramble', 'cinder', 'dunmore'];
  const HIDDEN_UNTIL_LIVE = ['cinder', 'dunmore'];  // "Coming soon" until a row is visible
  const NOTES_SHOWN = 300;

  const LINKS_EVERY = 120000;
  const META_FAST_EVERY = 5000;
  const META_FAST_TIMES = 12;
  const META_SLOW_EVERY = 300000;
  const LOGIN_POLL_EVERY = 3000;
  const LOGIN_POLL_TIMES = 60;
  const STREAM_RETRY = 5000;

  const state = {
    native: new URLSearchParams(location.search).get('native') === '1',
    active: 'oakhurst',
    rows: new Map(),  // server name -> row element
    gate: { enabled: false, signedIn: true },
    mapper: false,
    links: [],
    updating: false,  // the new version has been started; the launcher quits soon
    streamLost: false,  // the launcher's event stream is down: nothing can be joined
  };

  const $ = (id) => document.getElementById(id);

  // ---- requests ---------------------------------------------------------

  // Marks the page's requests as its own: another site's page cannot send
  // this header to the launcher (the launcher refuses actions without it
  // or an Origin of its own).
  const callerHeaders = { 'X-TARN-Caller': 'page' };

  // Answers {ok, status, text}; null when no answer came at all.
  async function request(method, path) {
    try {
      const res = await fetch(path, { method, cache: 'no-store', headers: callerHeaders });
      const text = (await res.text()).trim();
      return { ok: res.ok, status: res.status, text };
    } catch (e) {
      return null;
    }
  }

  async function getJSON(path) {
    try {
      const res = await fetch(path, { cache: 'no-store' });
      if (!res.ok) return null;
      return await res.json();
    } catch (e) {
      return null;
    }
  }

  const post = (path) => request('POST', path);
  const enc = encodeURIComponent;

  function setTitle(el, text) {
    if (text) el.title = text;
    else el.removeAttribute('title');
  }

  // ---- tabs -------------------------------------------------------------

  function selectTab(proj) {
    for (const tab of document.querySelectorAll('.tab')) {
      tab.classList.toggle('selected', tab.dataset.proj === proj);
    }
    for (const p of PROJECTS) $('panel-' + p).hidden = p !== proj;
    state.active = proj;
    drawCards();
  }

  // ---- quick-access cards -----------------------------------------------

  function cardTooltip(url) {
    return url.replace(/^https:\/\//, '').replace(/\/$/, '');
  }

  function cardVisible(row) {
    if (row.proj && row.proj !== state.active) return false;
    if (!row.role) return true;
    return row.role === 'mapper' && state.mapper;
  }

  function drawCards() {
    const box = $('quick-links');
    box.replaceChildren();
    for (const row of state.links) {
      if (!cardVisible(row)) continue;
      const a = document.createElement('a');
      a.className = 'card';
      a.href = row.url || '';
      a.target = '_blank';
      a.rel = 'noopener';
      a.title = cardTooltip(row.url || '');
      const text = document.createElement('div');
      text.className = 'card-text';
      const label = document.createElement('div');
      label.className = 'card-label';
      label.textContent = row.label || '';
      const desc = document.createElement('div');
      desc.className = 'card-desc';
      desc.textContent = row.desc || '';
      text.append(label, desc);
      const chev = document.createElement('span');
      chev.className = 'card-chev';
      chev.textContent = '›';
      a.append(text, chev);
      a.addEventListener('click', (ev) => {
        if (!state.native) return;
        // The embedded browser swallows new-tab links: the launcher opens
        // the row it finds by identity, never an address from the page.
        ev.preventDefault();
        post('/open/link?key=' + enc(row.key || '') + '&proj=' + enc(row.proj || ''));
      });
      box.append(a);
    }
  }

  async function loadLinks() {
    const doc = await getJSON('/links');
    if (!doc || !Array.isArray(doc.links) || doc.links.length === 0) return;
    state.links = doc.links;
    drawCards();
  }

  // ---- server rows ------------------------------------------------------

  function listFor(project) {
    const proj = PROJECTS.includes(project) ? project : 'oakhurst';
    return $(proj === 'oakhurst' ? 'servers' : 'servers-' + proj);
  }

  function makeRow(s) {
    const row = document.createElement('div');
    row.className = 'row';
    row.dataset.name = s.name;

    const nameCell = document.createElement('div');
    nameCell.className = 'cell-name';
    const dot = document.createElement('span');
    dot.className = 'dot';
    const name = document.createElement('span');
    name.className = 'name';
    nameCell.append(dot, name);
    if (s.project === 'dunmore') {
      // 7 Days to Die has no launch hook: the player types this address.
      const addr = document.createElement('span');
      addr.className = 'addr';
      addr.textContent = '127.0.0.1 : ' + s.game_port;
      nameCell.append(addr);
    }

    const map = document.createElement('span');
    map.className = 'cell-map';
    map.textContent = '…';
    const players = document.createElement('span');
    players.className = 'cell-players num';
    const ping = document.createElement('span');
    ping.className = 'cell-ping num';
    const cellBtn = document.createElement('span');
    cellBtn.className = 'cell-btn';
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn-join';
    btn.textContent = 'Join';
    btn.addEventListener('click', () => join(row));
    cellBtn.append(btn);

    row.append(nameCell, map, players, ping, cellBtn);
    row.parts = { dot, name, map, players, ping, btn };
    return row;
  }

  function refreshRow(row, s) {
    const p = row.parts;
    const label = s.label || s.name;
    p.name.textContent = label;
    p.name.title = label;
    if (s.up) {
      row.classList.remove('down');
      row.classList.add('up');
      p.map.textContent = s.map || '-';
      p.map.title = s.map || '';
      p.players.textContent = s.players + ' / ' + s.max_players;
      p.ping.textContent = s.ping_ms > 0 ? s.ping_ms + ' ms' : '-';
    } else {
      row.classList.remove('up');
      row.classList.add('down');
      p.map.textContent = 'offline';
      p.map.title = '';
      p.players.textContent = '-';
      p.ping.textContent = '-';
    }
  }

  function censusText(online) {
    if (!(online >= 0)) return '';
    return ' · ' + online + (online === 1 ? ' player' : ' players') + ' on the launcher';
  }

  function draw(doc) {
    const servers = Array.isArray(doc.servers) ? doc.servers : [];
    const visible = servers.filter((s) => s && s.public === true && typeof s.name === 'string');
    const names = new Set(visible.map((s) => s.name));

    for (const [name, row] of state.rows) {
      if (!names.has(name)) {
        row.remove();
        state.rows.delete(name);
      }
    }

    for (const proj of HIDDEN_UNTIL_LIVE) {
      const live = visible.some((s) => s.project === proj);
      $(proj + '-soon').hidden = live;
      $(proj + '-note').hidden = live;
      $(proj + '-browser').hidden = !live;
    }

    for (const s of visible) {
      let row = state.rows.get(s.name);
      if (!row) {
        row = makeRow(s);
        state.rows.set(s.name, row);
        listFor(s.project).append(row);
        gateRow(row);
      }
      refreshRow(row, s);
    }

    for (const ph of document.querySelectorAll('.rows .placeholder')) ph.remove();

    $('online').textContent = censusText(doc.online);
    applyGate();
  }

  // ---- the sign-in gate -------------------------------------------------

  function gateRow(row) {
    if (row.busy) return;
    const btn = row.parts.btn;
    if (state.gate.enabled && !state.gate.signedIn) {
      btn.disabled = true;
      btn.textContent = 'Sign in';
      btn.title = 'Sign in with Steam to play';
    } else {
      btn.textContent = 'Join';
      btn.removeAttribute('title');
      // An answer that lands after the stream was lost must not enable it.
      btn.disabled = state.streamLost || row.classList.contains('down');
    }
  }

  function applyGate() {
    for (const row of state.rows.values()) gateRow(row);
  }

  // ---- Join -------------------------------------------------------------

  async function join(row) {
    if (row.busy) return;
    const btn = row.parts.btn;
    row.busy = true;
    btn.disabled = true;
    btn.textContent = '…';
    const res = await post('/play?server=' + enc(row.dataset.name));
    let hold;
    if (res && res.ok) {
      btn.textContent = 'Launched';
      hold = 4000;
    } else if (res && res.text) {
      btn.title = res.text;
      btn.textContent = "Can't join";
      hold = 3000;
    } else {
      btn.removeAttribute('title');
      btn.textContent = 'Error';
      hold = 3000;
    }
    setTimeout(() => {
      btn.disabled = false;
      btn.textContent = 'Join';
      row.busy = false;
      gateRow(row);
    }, hold);
  }

  // ---- join by address ----------------------------------------------------

  async function connect() {
    const input = $('ip');
    const btn = $('connect');
    const addr = input.value.trim();
    if (!addr || btn.disabled) return;
    btn.disabled = true;
    btn.textContent = 'Connecting…';
    btn.removeAttribute('title');
    const res = await post('/connect?addr=' + enc(addr));
    let hold;
    if (res && res.ok) {
      btn.textContent = 'Launched';
      hold = 4000;
    } else {
      btn.textContent = res && res.text ? '✗' : 'Error';
      setTitle(btn, res && res.text);
      hold = 3000;
    }
    setTimeout(() => {
      btn.textContent = 'Connect';
      btn.disabled = false;
      btn.removeAttribute('title');
    }, hold);
  }

  // ---- launcher metadata: version, update, sign-in -------------------------

  function updateMessage(m) {
    const notes = typeof m.update_notes === 'string' ? m.update_notes : '';
    let msg;
    if (m.update_required) {
      msg = 'Update required - this launcher version is out of date.';
    } else {
      msg = 'Launcher ' + (m.update_version ? 'v' + m.update_version + ' ' : '') + 'is available.';
    }
    // Cut by characters, not UTF-16 units, so no symbol is split in half.
    if (notes) msg += ' - ' + Array.from(notes).slice(0, NOTES_SHOWN).join('');
    return { msg, notes };
  }

  function applyMeta(m) {
    if (!m || typeof m !== 'object') return;
    if (m.version) $('ver').textContent = ' · launcher v' + m.version;

    const required = m.update_required === true;
    const available = required || m.update_available === true;
    const banner = $('update-banner');
    banner.hidden = !available;
    banner.classList.toggle('required', required);
    if (available) {
      const { msg, notes } = updateMessage(m);
      const el = $('update-msg');
      el.textContent = msg;
      setTitle(el, notes);
    }
    // A copy the system's package manager owns is updated there: its hint
    // takes the place of "Update now" and of the manual download.
    const hint = typeof m.update_hint === 'string' ? m.update_hint : '';
    $('update-hint').textContent = hint;
    $('update-hint').hidden = !hint;
    $('update-run').hidden = !!hint;
    $('update-manual').hidden = !!hint;

    const enabled = m.login_enabled === true;
    const signedIn = m.signed_in === true;
    state.gate = { enabled, signedIn };
    applyGate();
    state.mapper = m.mapper === true;
    drawCards();

    $('steam-login').hidden = !enabled || signedIn;
    $('who').hidden = !enabled || !signedIn;
    $('signout').hidden = !enabled || !signedIn;
    // The token vouches for the sid only; the name is the portal's word,
    // so the sid stands beside it whenever the two differ.
    const sid = typeof m.sid === 'string' ? m.sid : '';
    const named = !!m.persona && m.persona !== sid;
    $('who').textContent = m.persona || 'signed in';
    $('who').title = named ? m.persona + ' (name not verified)' : m.persona || 'signed in';
    $('who-sid').hidden = !enabled || !signedIn || !named || !sid;
    $('who-sid').textContent = sid;
    $('who-sid').title = 'Player id from the sign-in token';
    return m;
  }

  async function loadMeta() {
    return applyMeta(await getJSON('/meta'));
  }

  function scheduleMeta() {
    let fast = 0;
    const t = setInterval(() => {
      fast += 1;
      if (fast >= META_FAST_TIMES) clearInterval(t);
      loadMeta();
    }, META_FAST_EVERY);
    setInterval(loadMeta, META_SLOW_EVERY);
  }

  // ---- sign-in --------------------------------------------------------------

  let loginWait = null;

  function endLoginWait() {
    if (!loginWait) return;
    clearInterval(loginWait);
    loginWait = null;
    const btn = $('steam-login');
    btn.disabled = false;
    btn.textContent = 'Sign in via Steam';
    loadMeta();
  }

  async function signIn() {
    if (loginWait) return;
    const btn = $('steam-login');
    btn.disabled = true;
    btn.textContent = 'Waiting for Steam…';
    let polls = 0;
    loginWait = setInterval(async () => {
      polls += 1;
      const m = await loadMeta();
      if ((m && m.signed_in === true) || polls >= LOGIN_POLL_TIMES) endLoginWait();
    }, LOGIN_POLL_EVERY);
    const res = await post('/auth/login');
    if (!res || !res.ok) endLoginWait();
  }

  async function signOut() {
    await post('/auth/logout');
    loadMeta();
  }

  // ---- self-update ------------------------------------------------------------

  const MB = 1024 * 1024;
  const mb = (n) => (n / MB).toFixed(1);

  // The download's progress as the event stream reports it; once the
  // download has been handed over the bar stays full and says so.
  function showProgress(p) {
    if (state.updating) return;
    const box = $('update-progress');
    const valid = p && typeof p === 'object' && typeof p.received === 'number';
    box.hidden = !valid;
    if (!valid) return;
    const bar = $('update-bar');
    if (typeof p.total === 'number' && p.total > 0) {
      bar.max = p.total;
      bar.value = Math.min(p.received, p.total);
      $('update-got').textContent = mb(p.received) + ' of ' + mb(p.total) + ' MB';
    } else {
      bar.removeAttribute('value');  // no size announced: a moving bar
      $('update-got').textContent = mb(p.received) + ' MB';
    }
  }

  function showUpdating(text) {
    state.updating = true;
    const bar = $('update-bar');
    bar.max = 1;
    bar.value = 1;
    $('update-got').textContent = text || 'updating';
    $('update-progress').hidden = false;
  }

  async function runUpdate() {
    const btn = $('update-run');
    btn.disabled = true;
    btn.textContent = 'Downloading…';
    const res = await post('/update/run');
    if (res && res.ok) {
      btn.textContent = 'Restarting…';
      showUpdating(res.text);
      return;
    }
    $('update-progress').hidden = true;
    setTitle(btn, res && res.text);
    btn.textContent = res && res.text ? "Can't update" : 'Error';
    setTimeout(() => {
      btn.disabled = false;
      btn.textContent = 'Update now';
    }, 4000);
  }

  // ---- the connection view ------------------------------------------------------
  //
  // A picture of the relay connection for a player whose game lags: the
  // round trip of the last ten minutes, loss and throughput, the front, the
  // leg's age and why legs ended. "/diag" gives the history once, when the
  // view opens; after that the samples riding on the event stream are
  // appended, so an open view costs no request of its own and a closed one
  // costs nothing.

  const DIAG_WINDOW = 600000;  // the chart spans ten minutes...
  const DIAG_KEEP = 600;       // ...of one sample a second
  const DIAG_GAP = 5000;       // a longer silence breaks the line
  const KB = 1024;
  const SVG_NS = 'http://www.w3.org/2000/svg';

  const diag = {
    open: false,
    doc: null,        // the last "/diag" answer
    failed: false,    // "/diag" did not answer
    loading: false,
    samples: [],      // oldest first, at most DIAG_KEEP
    pending: [],      // samples that arrived while "/diag" was being fetched
    copiedTimer: 0,
  };

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const isSample = (s) => !!s && typeof s === 'object' && typeof s.t === 'number' && Number.isFinite(s.t);
  const two = (n) => String(n).padStart(2, '0');

  function fmtMs(us) {
    const ms = num(us) / 1000;
    return (ms < 10 ? ms.toFixed(1) : String(Math.round(ms))) + ' ms';
  }

  function fmtAxisMs(ms) {
    return (ms >= 10 ? String(Math.round(ms)) : String(+ms.toFixed(2))) + ' ms';
  }

  function fmtCount(n) {
    return n < 10 ? n.toFixed(1) : String(Math.round(n));
  }

  function fmtBytes(n) {
    if (n < KB) return Math.round(n) + ' B/s';
    if (n < KB * KB) return (n / KB).toFixed(1) + ' KB/s';
    return (n / (KB * KB)).toFixed(1) + ' MB/s';
  }

  function fmtAge(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + two(s % 60) + ' s';
    return Math.floor(s / 3600) + ' h ' + two(Math.floor(s / 60) % 60) + ' min';
  }

  function fmtUTC(ms) {
    if (!(Math.abs(ms) <= 8.64e15)) return '-';  // beyond what a date can hold
    return new Date(ms).toISOString().replace('T', ' ').slice(0, 19) + ' UTC';
  }

  function fmtClock(ms) {
    const d = new Date(ms);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // Appends samples newer than the last one kept (the stream can repeat the
  // sample "/diag" already had) and keeps the newest DIAG_KEEP.
  function appendSamples(list, more) {
    for (const s of more) {
      if (!isSample(s)) continue;
      const last = list[list.length - 1];
      if (last && s.t <= last.t) continue;
      list.push(s);
    }
    if (list.length > DIAG_KEEP) list.splice(0, list.length - DIAG_KEEP);
    return list;
  }

  // The document as it stands now: the last "/diag" answer moved forward by
  // the samples that arrived since. A sample without a leg means the leg is
  // gone, whatever the answer said.
  function liveDoc() {
    const base = diag.doc && typeof diag.doc === 'object' ? diag.doc : {};
    const cur = diag.samples[diag.samples.length - 1] || (isSample(base.current) ? base.current : null);
    const baseNow = num(base.now);
    const now = Math.max(baseNow, cur ? cur.t : 0);
    let leg = base.leg && typeof base.leg === 'object' ? base.leg : null;
    if (cur && cur.up === false) leg = null;
    else if (leg) leg = { ...leg, up_ms: num(leg.up_ms) + (baseNow ? now - baseNow : 0) };
    return { ...base, now, leg, current: cur, history: diag.samples.slice() };
  }

  // The figures shown and reported, from the two newest samples: counters
  // are cumulative, so rates are differences over the time between them.
  function figures(doc) {
    const hist = Array.isArray(doc.history) ? doc.history.filter(isSample) : [];
    const cur = isSample(doc.current) ? doc.current : hist[hist.length - 1] || null;
    const f = { cur, rates: null, dropped: null };
    if (!cur) return f;
    const d = cur.dropped && typeof cur.dropped === 'object' ? cur.dropped : {};
    f.dropped = {
      queue_full: num(d.queue_full), too_large: num(d.too_large), reassembly_expired: num(d.reassembly_expired),
    };
    let prev = null;
    for (let i = hist.length - 1; i >= 0; i--) {
      if (hist[i].t < cur.t) { prev = hist[i]; break; }
    }
    if (!prev) return f;
    const secs = (cur.t - prev.t) / 1000;
    const delta = (k) => num(cur[k]) - num(prev[k]);
    const keys = ['packets_sent', 'packets_lost', 'datagrams_sent', 'datagrams_received', 'bytes_up', 'bytes_down'];
    if (keys.some((k) => delta(k) < 0)) return f;  // counters started over: no honest rate
    f.rates = {
      secs,
      sent: delta('packets_sent'),
      lost: delta('packets_lost'),
      loss: delta('packets_sent') > 0 ? (100 * delta('packets_lost')) / delta('packets_sent') : null,
      dgUp: delta('datagrams_sent') / secs,
      dgDown: delta('datagrams_received') / secs,
      bytesUp: delta('bytes_up') / secs,
      bytesDown: delta('bytes_down') / secs,
    };
    return f;
  }

  function lossText(r) {
    return r && r.loss !== null ? r.loss.toFixed(1) + ' %' : '-';
  }

  function flowText(dg, bytes) {
    return fmtCount(dg) + ' datagrams/s · ' + fmtBytes(bytes);
  }

  function droppedText(d) {
    if (!d) return '-';
    const parts = [['queue full', d.queue_full], ['too large', d.too_large], ['reassembly expired', d.reassembly_expired]];
    const total = parts.reduce((n, p) => n + p[1], 0);
    const some = parts.filter((p) => p[1] > 0).map((p) => p[0] + ' ' + p[1]);
    return some.length ? total + ' (' + some.join(', ') + ')' : '0';
  }

  function flowsOf(doc) {
    return (Array.isArray(doc.flows) ? doc.flows : []).filter((x) => x && typeof x === 'object');
  }

  function flowsText(flows) {
    return flows.map((x) => 'port ' + num(x.port) + ' sent ' + num(x.sent) + ' received ' + num(x.received)).join('; ');
  }

  function reconnectsOf(doc) {
    const list = Array.isArray(doc.reconnects) ? doc.reconnects : [];
    return list.filter((r) => r && typeof r === 'object' && Number.isFinite(r.at));
  }

  // The plain-text report for a support ticket. Only the members named here
  // are read, so nothing the document might carry besides reaches the text.
  function report(doc) {
    doc = doc && typeof doc === 'object' ? doc : {};
    const f = figures(doc);
    const r = f.rates;
    const cur = f.cur;
    const str = (v) => (typeof v === 'string' && v ? v : '-');
    const out = ['TARN Launcher - connection report'];
    out.push('Launcher: ' + str(doc.version) + ' (' + str(doc.platform) + ')');
    out.push('QUIC library: ' + str(doc.quic));
    out.push('Time: ' + (num(doc.now) ? fmtUTC(doc.now) : '-'));
    const leg = doc.leg && typeof doc.leg === 'object' ? doc.leg : null;
    if (leg) {
      out.push('Connection: up to ' + str(leg.front) + ', relay protocol ' + num(leg.protocol) +
        ', connected for ' + fmtAge(num(leg.up_ms)));
    } else {
      out.push('Connection: none up');
    }
    out.push('Legs made: ' + num(doc.legs_made));
    if (cur && cur.up) {
      out.push('Round trip: ' + fmtMs(cur.rtt_us) + ' (latest ' + fmtMs(cur.rtt_latest_us) +
        ', variation ' + fmtMs(cur.rtt_var_us) + ')');
    } else {
      out.push('Round trip: -');
    }
    const hist = (Array.isArray(doc.history) ? doc.history : []).filter((s) => isSample(s) && s.up === true);
    if (hist.length) {
      const rtts = hist.map((s) => num(s.rtt_us));
      const avg = rtts.reduce((a, b) => a + b, 0) / rtts.length;
      out.push('Round trip over ' + hist.length + ' samples: min ' + fmtMs(Math.min(...rtts)) +
        ', average ' + fmtMs(avg) + ', max ' + fmtMs(Math.max(...rtts)));
    }
    if (r) {
      out.push('Loss: ' + lossText(r) + ' (' + r.lost + ' of ' + r.sent + ' packets in ' + r.secs + ' s)');
      out.push('Up: ' + flowText(r.dgUp, r.bytesUp));
      out.push('Down: ' + flowText(r.dgDown, r.bytesDown));
    } else {
      out.push('Loss: -', 'Up: -', 'Down: -');
    }
    if (cur) {
      out.push('Totals: ' + num(cur.packets_sent) + ' packets sent, ' + num(cur.packets_lost) + ' lost; ' +
        num(cur.datagrams_sent) + ' datagrams sent, ' + num(cur.datagrams_received) + ' received; ' +
        num(cur.bytes_up) + ' bytes up, ' + num(cur.bytes_down) + ' down; ' + num(cur.bulk_frames) + ' bulk frames');
      const d = f.dropped;
      out.push('Dropped: queue full ' + d.queue_full + ', too large ' + d.too_large +
        ', reassembly expired ' + d.reassembly_expired);
    }
    const flows = flowsOf(doc);
    if (flows.length) out.push('Game flows: ' + flowsText(flows));
    const recon = reconnectsOf(doc);
    out.push('Recent reconnects (newest first):' + (recon.length ? '' : ' none'));
    for (const x of recon.slice().reverse()) out.push('  ' + fmtUTC(x.at) + '  ' + str(x.reason));
    const log = (Array.isArray(doc.log) ? doc.log : []).filter((l) => typeof l === 'string');
    out.push('Log (last ' + log.length + ' lines):');
    for (const l of log) out.push('  ' + l);
    return out.join('\n') + '\n';
  }

  // ---- drawing

  function svg(name, attrs, cls) {
    const el = document.createElementNS(SVG_NS, name);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    if (cls) el.setAttribute('class', cls);
    return el;
  }

  function niceMax(ms) {
    if (!(ms > 0)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(ms)));
    for (const m of [1, 2, 2.5, 3, 4, 5, 6, 8, 10]) if (m * p >= ms * 0.9999999) return Math.max(1, m * p);
    return ms;
  }

  function drawChart(doc) {
    const box = $('diag-chart');
    const empty = $('diag-empty');
    box.replaceChildren();
    const end = num(doc.now);
    const start = end - DIAG_WINDOW;
    const shown = (doc.history || []).filter((s) => s.t >= start && s.t <= end);
    const upPoints = shown.filter((s) => s.up === true);
    if (!upPoints.length) {
      box.hidden = true;
      empty.hidden = false;
      if (diag.failed) empty.textContent = 'This launcher cannot report on its connection.';
      else if (!diag.doc) empty.textContent = 'Loading…';
      else if (!doc.leg) empty.textContent = 'No relay connection is up. One is made when you join a server, and dropped after a quiet minute.';
      else empty.textContent = 'Waiting for the first round-trip sample…';
      $('diag-range').textContent = '';
      return;
    }
    box.hidden = false;
    empty.hidden = true;

    const W = box.clientWidth;
    const H = box.clientHeight;
    if (W < 80 || H < 60) return;  // not laid out yet; the resize observer comes back
    const L = 50, R = 12, T = 10, B = 22;
    const pw = W - L - R, ph = H - T - B;
    const maxRtt = Math.max(...upPoints.map((s) => num(s.rtt_us))) / 1000;
    const top = niceMax(maxRtt);
    const x = (t) => (L + ((t - start) / DIAG_WINDOW) * pw).toFixed(1);
    const y = (us) => (T + ph - (Math.min(num(us) / 1000, top) / top) * ph).toFixed(1);
    const bottom = T + ph;

    const root = svg('svg', { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: 'img',
      'aria-label': 'Round trip over the last 10 minutes' }, 'diag-svg');
    for (let m = 1; m < 10; m++) {
      const gx = x(start + m * 60000);
      root.append(svg('line', { x1: gx, x2: gx, y1: T, y2: bottom }, 'grid-v'));
    }
    const levels = [[top, 'grid grid-max'], [top / 2, 'grid'], [0, 'grid grid-zero']];
    for (const [v, cls] of levels) {
      const gy = y(v * 1000);
      root.append(svg('line', { x1: L, x2: L + pw, y1: gy, y2: gy }, cls));
      const label = svg('text', { x: L - 8, y: gy, 'text-anchor': 'end', 'dominant-baseline': 'middle' },
        v === top ? 'axis axis-max' : 'axis');
      label.textContent = fmtAxisMs(v);
      root.append(label);
    }
    for (const [t, text, anchor] of [[start, '10 min ago', 'start'], [start + DIAG_WINDOW / 2, '5 min ago', 'middle'], [end, 'now', 'end']]) {
      const label = svg('text', { x: x(t), y: H - 6, 'text-anchor': anchor }, 'axis');
      label.textContent = text;
      root.append(label);
    }

    for (const r of reconnectsOf(doc)) {
      if (r.at < start || r.at > end) continue;
      const g = svg('g', {}, 'mark');
      const title = svg('title', {});
      title.textContent = fmtClock(r.at) + '  ' + (typeof r.reason === 'string' ? r.reason : '');
      g.append(title, svg('line', { x1: x(r.at), x2: x(r.at), y1: T, y2: bottom }));
      root.append(g);
    }

    // One line per stretch of samples with a leg up.
    const runs = [];
    let run = null;
    for (const s of shown) {
      if (s.up !== true) { run = null; continue; }
      if (!run || s.t - run[run.length - 1].t > DIAG_GAP) runs.push((run = []));
      run.push(s);
    }
    for (const seg of runs) {
      const upper = seg.map((s) => x(s.t) + ',' + y(num(s.rtt_us) + num(s.rtt_var_us)));
      const lower = seg.map((s) => x(s.t) + ',' + y(Math.max(0, num(s.rtt_us) - num(s.rtt_var_us)))).reverse();
      root.append(svg('polygon', { points: upper.concat(lower).join(' ') }, 'rtt-band'));
      const line = seg.map((s) => x(s.t) + ',' + y(s.rtt_us));
      root.append(svg('polyline', { points: line.join(' ') }, 'rtt-line'));
    }
    const last = upPoints[upPoints.length - 1];
    root.append(svg('circle', { cx: x(last.t), cy: y(last.rtt_us), r: 3 }, 'rtt-now'));
    box.append(root);
    $('diag-range').textContent = 'max ' + fmtMs(Math.max(...upPoints.map((s) => num(s.rtt_us))));
  }

  function renderDiag() {
    const doc = liveDoc();
    const f = figures(doc);
    const leg = doc.leg;
    const up = !!leg && (!f.cur || f.cur.up !== false);

    const status = $('diag-status');
    status.classList.toggle('up', up);
    if (diag.failed) status.textContent = 'No connection details from this launcher';
    else if (!diag.doc) status.textContent = 'Loading…';
    else if (up) status.textContent = 'Connected to the relay';
    else status.textContent = 'Not connected - no relay connection is up';

    $('diag-front').textContent = up && typeof leg.front === 'string' ? leg.front : '-';
    $('diag-front').title = up && typeof leg.front === 'string' ? leg.front : '';
    $('diag-front').classList.toggle('known', up);
    $('diag-age').textContent = up ? fmtAge(num(leg.up_ms)) : '-';
    const live = up && f.cur && f.cur.up === true;
    $('diag-rtt').textContent = live ? fmtMs(f.cur.rtt_us) : '-';
    $('diag-var').textContent = live ? '± ' + fmtMs(f.cur.rtt_var_us) : '-';
    $('diag-loss').textContent = live ? lossText(f.rates) : '-';
    $('diag-up').textContent = live && f.rates ? flowText(f.rates.dgUp, f.rates.bytesUp) : '-';
    $('diag-down').textContent = live && f.rates ? flowText(f.rates.dgDown, f.rates.bytesDown) : '-';
    $('diag-dropped').textContent = droppedText(f.dropped);
    const flows = flowsOf(doc);
    const flowBox = $('diag-flows');
    flowBox.replaceChildren();
    for (const x of flows) {
      const line = document.createElement('div');
      line.textContent = num(x.port) + ' - ' + num(x.sent) + ' sent, ' + num(x.received) + ' received';
      flowBox.append(line);
    }
    if (!flows.length) flowBox.textContent = '-';
    setTitle(flowBox, flows.length ? flowsText(flows) : '');

    const legs = num(doc.legs_made);
    $('diag-legs').textContent = diag.doc ? legs + (legs === 1 ? ' leg' : ' legs') + ' this run' : '';
    const list = $('diag-reconnects');
    list.replaceChildren();
    const recon = reconnectsOf(doc).reverse();
    for (const r of recon) {
      const li = document.createElement('li');
      const at = document.createElement('span');
      at.className = 'recon-at';
      at.textContent = fmtClock(r.at);
      at.title = fmtUTC(r.at);
      const why = document.createElement('span');
      why.className = 'recon-why';
      why.textContent = typeof r.reason === 'string' ? r.reason : '';
      why.title = why.textContent;
      li.append(at, why);
      list.append(li);
    }
    if (!recon.length) {
      const li = document.createElement('li');
      li.className = 'recon-none';
      li.textContent = diag.doc ? 'No reconnects during this run.' : '';
      list.append(li);
    }
    drawChart(doc);
  }

  async function loadDiag() {
    if (diag.loading) return;
    diag.loading = true;
    diag.pending = [];
    const doc = await getJSON('/diag');
    diag.loading = false;
    if (!diag.open) return;
    if (doc && typeof doc === 'object') {
      diag.doc = doc;
      diag.failed = false;
      // "current" is the newest sample, even where the history repeats it.
      const cur = isSample(doc.current) ? doc.current : null;
      const start = (Array.isArray(doc.history) ? doc.history : []).filter((s) => !cur || (isSample(s) && s.t < cur.t));
      if (cur) start.push(cur);
      diag.samples = appendSamples(appendSamples([], start), diag.pending);
    } else if (!diag.doc) {
      diag.failed = true;
    }
    diag.pending = [];
    renderDiag();
  }

  function diagSample(s) {
    if (!diag.open || !isSample(s)) return;
    if (diag.loading) diag.pending.push(s);
    const last = diag.samples[diag.samples.length - 1];
    if (last && s.t <= last.t) return;
    appendSamples(diag.samples, [s]);
    // A leg came or went: fetch once more for its front and the reason.
    if (last && last.up !== s.up && diag.doc && !diag.loading) loadDiag();
    else renderDiag();
  }

  function openDiag() {
    if (diag.open) return;
    Object.assign(diag, { open: true, doc: null, failed: false, samples: [], pending: [] });
    $('diag-copied').textContent = '';
    $('diag').hidden = false;
    renderDiag();
    $('diag-close').focus();
    loadDiag();
  }

  function closeDiag() {
    if (!diag.open) return;
    Object.assign(diag, { open: false, doc: null, samples: [], pending: [] });
    $('diag').hidden = true;
    $('diag-chart').replaceChildren();
    $('diag-open').focus();
  }

  // Some embedded browsers refuse the Clipboard API; a selected text area
  // and the copy command still work there.
  function copyByCommand(text) {
    const area = document.createElement('textarea');
    area.className = 'clip';
    area.value = text;
    area.setAttribute('readonly', '');
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  async function copyReport() {
    const text = report(liveDoc());
    let ok;
    try {
      await navigator.clipboard.writeText(text);
      ok = true;
    } catch (e) {
      ok = copyByCommand(text);
    }
    const note = $('diag-copied');
    note.textContent = ok ? 'Report copied' : 'Copy failed';
    note.classList.toggle('failed', !ok);
    clearTimeout(diag.copiedTimer);
    diag.copiedTimer = setTimeout(() => { note.textContent = ''; }, 4000);
  }

  function setupDiag() {
    $('diag-open').addEventListener('click', openDiag);
    $('diag-close').addEventListener('click', closeDiag);
    $('diag-copy').addEventListener('click', copyReport);
    $('diag').addEventListener('mousedown', (ev) => {
      if (ev.target === ev.currentTarget) closeDiag();  // a click on the shade beside the panel
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && diag.open) closeDiag();
    });
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => { if (diag.open) drawChart(liveDoc()); }).observe($('diag-chart'));
    }
    window.tarnDiag = Object.freeze({ report });
  }

  // ---- event stream -------------------------------------------------------------

  function lostStream() {
    state.streamLost = true;
    for (const row of state.rows.values()) row.parts.btn.disabled = true;
    $('online').textContent = ' - launcher not running';
  }

  function openEvents() {
    const es = new EventSource('/events');
    es.onmessage = (ev) => {
      let doc;
      try {
        doc = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (doc && typeof doc === 'object') {
        state.streamLost = false;
        draw(doc);
        showProgress(doc.update_progress);
        diagSample(doc.diag);
      }
    };
    es.onerror = () => {
      lostStream();
      // The browser retries by itself unless it has given up on the stream;
      // then keep knocking, so a restarted launcher is picked up again.
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        setTimeout(openEvents, STREAM_RETRY);
      }
    };
  }

  // ---- native window ----------------------------------------------------------

  function setupNative() {
    const bar = $('titlebar');
    bar.hidden = false;
    document.body.classList.add('native');
    $('tb-min').addEventListener('click', () => post('/win/minimize'));
    $('tb-close').addEventListener('click', () => post('/win/close'));
    bar.addEventListener('mousedown', (ev) => {
      if (ev.button !== 0 || ev.target.closest('.tb-btn')) return;
      ev.preventDefault();
      post('/win/drag');
    });
  }

  function setupExternalLinks() {
    for (const a of document.querySelectorAll('a[data-open]')) {
      a.addEventListener('click', (ev) => {
        if (!state.native) return;
        ev.preventDefault();
        post('/open/' + a.dataset.open);
      });
    }
  }

  // ---- start ------------------------------------------------------------------

  function start() {
    if (state.native) setupNative();
    setupExternalLinks();
    for (const tab of document.querySelectorAll('.tab')) {
      tab.addEventListener('click', () => selectTab(tab.dataset.proj));
    }
    $('connect').addEventListener('click', connect);
    $('ip').addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') connect();
    });
    $('update-run').addEventListener('click', runUpdate);
    $('steam-login').addEventListener('click', signIn);
    $('signout').addEventListener('click', signOut);
    setupDiag();

    loadLinks();
    setInterval(loadLinks, LINKS_EVERY);
    openEvents();
    loadMeta();
    scheduleMeta();
  }

  start();
})();
