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
  };

  const $ = (id) => document.getElementById(id);

  // ---- requests ---------------------------------------------------------

  // Answers {ok, status, text}; null when no answer came at all.
  async function request(method, path) {
    try {
      const res = await fetch(path, { method, cache: 'no-store' });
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
      btn.disabled = row.classList.contains('down');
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

    const enabled = m.login_enabled === true;
    const signedIn = m.signed_in === true;
    state.gate = { enabled, signedIn };
    applyGate();
    state.mapper = m.mapper === true;
    drawCards();

    $('steam-login').hidden = !enabled || signedIn;
    $('who').hidden = !enabled || !signedIn;
    $('signout').hidden = !enabled || !signedIn;
    $('who').textContent = m.persona || 'signed in';
    $('who').title = m.persona || 'signed in';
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

  // ---- event stream -------------------------------------------------------------

  function lostStream() {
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
        draw(doc);
        showProgress(doc.update_progress);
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

    loadLinks();
    setInterval(loadLinks, LINKS_EVERY);
    openEvents();
    loadMeta();
    scheduleMeta();
  }

  start();
})();
