// The console's page, style sheet and script, kept here as they are served.
#include "control/admin/console_assets.h"

#include <array>
#include <utility>

namespace control {

namespace {

// Served byte for byte, so anything written between the delimiters reaches the browser. The html
// delimiter is needed because the text contains )" itself, in the placeholder "e.g. 24h (empty:
// never)". The ids are shared with kScript, which looks elements up by them, and each data-page
// value must match both a link's hash and a key of the script's `loaders`. The sign-in form and
// the app both start hidden, and the script shows one of them once it knows whether a session
// exists. `defer` makes it run after the document is parsed, when those elements exist.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vesk mesh console</title>
<link rel="stylesheet" href="/console.css">
<script src="/console.js" defer></script>
</head>
<body>
<header>
  <h1>Vesk mesh console</h1>
  <p id="who" aria-live="polite"></p>
  <button type="button" id="sign-out" hidden>Sign out</button>
</header>
<main>
<section id="sign-in" hidden>
  <h2>Sign in</h2>
  <form id="sign-in-form">
    <label for="token">Admin token</label>
    <input id="token" name="token" type="password" autocomplete="off" required>
    <button type="submit">Sign in</button>
  </form>
  <p id="sign-in-error" class="error" role="alert"></p>
</section>
<div id="app" hidden>
  <nav aria-label="Pages">
    <a href="#nodes">Nodes</a>
    <a href="#pending">Pending <span id="pending-count"></span></a>
    <a href="#keys">Join keys</a>
    <a href="#policy">Policy</a>
    <a href="#issuers">Issuers</a>
    <a href="#servers">Servers</a>
    <a href="#log">Log</a>
    <span id="live" class="live" aria-live="polite">connecting…</span>
  </nav>
  <p id="error" class="error" role="alert"></p>
  <section id="page-nodes" data-page="nodes">
    <h2>Nodes</h2>
    <div class="filters">
      <label for="filter-name">Name</label>
      <input id="filter-name" type="search" placeholder="filter by name">
      <label for="filter-tag">Tag</label>
      <input id="filter-tag" type="search" placeholder="filter by tag">
    </div>
    <table>
      <thead><tr><th>Name</th><th>State</th><th>Addresses</th><th>Tags</th><th>Last seen</th><th>Key expires</th><th>Server</th><th>ID</th><th><span class="sr">Actions</span></th></tr></thead>
      <tbody id="nodes"></tbody>
    </table>
  </section>
  <section id="page-pending" data-page="pending" hidden>
    <h2>Waiting for approval</h2>
    <table>
      <thead><tr><th>Name</th><th>OS</th><th>Waiting since</th><th>ID</th><th><span class="sr">Actions</span></th></tr></thead>
      <tbody id="pending"></tbody>
    </table>
  </section>
  <section id="page-keys" data-page="keys" hidden>
    <h2>Join keys</h2>
    <form id="key-form" class="change">
      <fieldset>
        <legend>Make a join key</legend>
        <label><input type="checkbox" id="key-reusable"> reusable</label>
        <label><input type="checkbox" id="key-ephemeral"> ephemeral</label>
        <label for="key-expires">Expires after</label>
        <input id="key-expires" placeholder="e.g. 24h (empty: never)">
        <button type="submit">Make key</button>
      </fieldset>
    </form>
    <div id="new-key" hidden>
      <p>The new key, shown only now:</p>
      <output id="new-key-text"></output>
    </div>
    <table>
      <thead><tr><th>ID</th><th>Kind</th><th>Uses</th><th>Created</th><th>Expires</th><th>State</th><th><span class="sr">Actions</span></th></tr></thead>
      <tbody id="keys"></tbody>
    </table>
  </section>
  <section id="page-policy" data-page="policy" hidden>
    <h2>Access policy</h2>
    <p id="policy-version"></p>
    <form id="policy-form">
      <label for="policy-text">Policy document (JSON)</label>
      <textarea id="policy-text" rows="14" spellcheck="false"></textarea>
      <p id="policy-fault" class="error" role="alert"></p>
      <button type="submit" class="change">Save policy</button>
    </form>
    <form id="check-form">
      <fieldset>
        <legend>May A reach B:port?</legend>
        <label for="check-from">From</label>
        <input id="check-from" placeholder="node name or ID" required>
        <label for="check-to">To</label>
        <input id="check-to" placeholder="node name or ID" required>
        <label for="check-port">Port</label>
        <input id="check-port" type="number" min="1" max="65535" required>
        <button type="submit">Check</button>
      </fieldset>
      <output id="check-answer" aria-live="polite"></output>
    </form>
  </section>
  <section id="page-issuers" data-page="issuers" hidden>
    <h2>Trusted issuers of ID tokens</h2>
    <form id="issuer-form" class="change">
      <fieldset>
        <legend>Trust an issuer</legend>
        <label for="issuer-name">Name</label>
        <input id="issuer-name" required>
        <label for="issuer-url">Issuer URL (the tokens' iss)</label>
        <input id="issuer-url" required placeholder="https://...">
        <label for="issuer-audience">Audience</label>
        <input id="issuer-audience" required>
        <label for="issuer-claims">Claims (KEY=PATTERN, one a line)</label>
        <textarea id="issuer-claims" rows="3" spellcheck="false"></textarea>
        <label for="issuer-tags">Tags (separated by spaces)</label>
        <input id="issuer-tags">
        <label for="issuer-jwks">Key set (JWKS; empty: found through discovery)</label>
        <textarea id="issuer-jwks" rows="3" spellcheck="false"></textarea>
        <label><input type="checkbox" id="issuer-ephemeral"> ephemeral nodes</label>
        <button type="submit">Add issuer</button>
      </fieldset>
      <p id="issuer-fault" class="error" role="alert"></p>
    </form>
    <table>
      <thead><tr><th>Name</th><th>Issuer</th><th>Audience</th><th>Claims</th><th>Tags</th><th><span class="sr">Actions</span></th></tr></thead>
      <tbody id="issuers"></tbody>
    </table>
  </section>
  <section id="page-servers" data-page="servers" hidden>
    <h2>Servers</h2>
    <table>
      <thead><tr><th>ID</th><th>Relay address</th><th>Lease until</th><th>Nodes online</th></tr></thead>
      <tbody id="servers"></tbody>
    </table>
  </section>
  <section id="page-log" data-page="log" hidden>
    <h2>Audit log</h2>
    <label for="log-since">Since</label>
    <select id="log-since">
      <option value="1h">the last hour</option>
      <option value="24h" selected>the last day</option>
      <option value="7d">the last week</option>
      <option value="">ever</option>
    </select>
    <table>
      <thead><tr><th>Time</th><th>Who</th><th>From</th><th>What</th></tr></thead>
      <tbody id="log"></tbody>
    </table>
  </section>
</div>
</main>
</body>
</html>
)html";

// Several selectors rest on what kScript sets: online, offline, danger, primary and actions are
// class names it assigns, and aria-current marks the open page's link. Up to 40rem wide (640
// pixels at a 16-pixel default), rows turn into blocks, and each cell shows its column name from
// the data-label that `cell` writes. The table head is then clipped rather than removed, so screen
// readers can still find it. Elements that are switched by the `hidden` attribute must not get a
// `display` rule here, since that would override the attribute and keep them visible.
constexpr std::string_view kStyle =
    R"css(:root { --fg: #1d232a; --bg: #f7f8fa; --line: #d5d9df; --accent: #1f5fbf; --ok: #17743a; --off: #8a4b00; --bad: #b3261e; }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.45 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header { display: flex; flex-wrap: wrap; align-items: center; gap: .5rem 1rem; padding: .6rem 1rem; background: #fff; border-bottom: 1px solid var(--line); }
header h1 { font-size: 1.15rem; margin: 0; flex: 1; }
header p { margin: 0; }
main { padding: 1rem; max-width: 72rem; margin: 0 auto; }
nav { display: flex; flex-wrap: wrap; gap: .25rem .75rem; align-items: center; margin-bottom: 1rem; }
nav a { color: var(--accent); padding: .35rem .5rem; border-radius: .3rem; text-decoration: none; }
nav a[aria-current="page"] { background: var(--accent); color: #fff; }
.live { margin-left: auto; font-size: .85rem; color: #555; }
h2 { font-size: 1.1rem; }
table { width: 100%; border-collapse: collapse; background: #fff; }
th, td { text-align: left; padding: .4rem .5rem; border-bottom: 1px solid var(--line); vertical-align: top; overflow-wrap: anywhere; }
th { font-size: .85rem; color: #444; }
button { font: inherit; padding: .3rem .7rem; border: 1px solid var(--accent); border-radius: .3rem; background: #fff; color: var(--accent); cursor: pointer; }
button[type="submit"], button.primary { background: var(--accent); color: #fff; }
button.danger { border-color: var(--bad); color: var(--bad); }
textarea { display: block; width: 100%; font: .9rem/1.4 ui-monospace, monospace; padding: .4rem; border: 1px solid #888; border-radius: .3rem; margin: .3rem 0; }
input, select { font: inherit; padding: .3rem .4rem; border: 1px solid #888; border-radius: .3rem; }
a:focus-visible, button:focus-visible, input:focus-visible, select:focus-visible, textarea:focus-visible { outline: 3px solid #f0a800; outline-offset: 2px; }
.filters, fieldset { display: flex; flex-wrap: wrap; gap: .4rem .75rem; align-items: center; margin-bottom: .75rem; }
fieldset { border: 1px solid var(--line); background: #fff; }
.online { color: var(--ok); font-weight: 600; }
.offline { color: var(--off); }
.error { color: var(--bad); min-height: 1.2em; }
output { display: block; font-family: ui-monospace, monospace; background: #fff; border: 1px dashed var(--accent); padding: .5rem; overflow-wrap: anywhere; }
output:empty { display: none; }
.sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
.actions { display: flex; gap: .4rem; flex-wrap: wrap; }
@media (max-width: 40rem) {
  thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
  table, tbody, tr, td { display: block; width: 100%; }
  tr { border: 1px solid var(--line); border-radius: .4rem; margin-bottom: .6rem; padding: .3rem; background: #fff; }
  td { border: 0; padding: .15rem .3rem; }
  td[data-label]::before { content: attr(data-label) ": "; font-weight: 600; color: #444; }
}
)css";

// start() attaches the listeners, then asks for the current session: showApp on success, the
// sign-in form otherwise. showApp must store the CSRF token before any change is sent, as api()
// puts it in a header. Events carry no data into the page; they trigger a reload, delayed 150 ms
// so that a burst causes one. Server text is set through textContent, so a node's name is never
// parsed as markup. savePolicy calls fetch itself because it needs the fault's line and column,
// which api() would drop. Being a raw string, '\n' and \s reach the browser as typed.
constexpr std::string_view kScript =
    R"js(// The console: signs in with an admin token (the server then holds a session
// cookie), shows the network from the admin API and follows its events.
'use strict';

const state = { csrf: '', readOnly: true, nodes: [], events: null, refreshTimer: 0 };
const $ = (id) => document.getElementById(id);

async function api(method, path, body) {
  const headers = { 'X-CSRF-Token': state.csrf };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(path, {
    method, headers, credentials: 'same-origin',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let data = {};
  try { data = await response.json(); } catch (e) { data = {}; }
  if (response.status === 401 && path !== '/api/v1/session') showSignIn('');
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}

function cell(row, label, text, className) {
  const td = document.createElement('td');
  td.dataset.label = label;
  td.textContent = text === null || text === undefined ? '—' : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function button(text, className, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (className) b.className = className;
  b.addEventListener('click', async () => {
    b.disabled = true;
    try { await action(); $('error').textContent = ''; } catch (e) { $('error').textContent = e.message; }
    b.disabled = false;
  });
  return b;
}

function actionsCell(row, buttons) {
  const td = document.createElement('td');
  td.className = 'actions';
  if (!state.readOnly) buttons.forEach((b) => td.appendChild(b));
  row.appendChild(td);
}

function fill(id, rows) {
  const body = $(id);
  body.replaceChildren(...rows);
}

function renderNodes() {
  const name = $('filter-name').value.trim().toLowerCase();
  const tag = $('filter-tag').value.trim().toLowerCase();
  const rows = state.nodes
    .filter((n) => !name || n.name.toLowerCase().includes(name))
    .filter((n) => !tag || n.tags.some((t) => t.toLowerCase().includes(tag)))
    .map((n) => {
      const tr = document.createElement('tr');
      tr.dataset.id = n.id;
      cell(tr, 'Name', n.name);
      cell(tr, 'State', n.online ? 'online' : 'offline', n.online ? 'online' : 'offline');
      cell(tr, 'Addresses', n.ips.join(' '));
      cell(tr, 'Tags', n.tags.length ? n.tags.join(' ') : '');
      cell(tr, 'Last seen', n.online ? 'now' : n.lastSeen);
      cell(tr, 'Key expires', n.keyExpiry || 'never');
      cell(tr, 'Server', n.server);
      cell(tr, 'ID', n.id);
      actionsCell(tr, [button('Tags', '', async () => {
        const text = window.prompt('Tags of ' + n.name + ' (separated by spaces)', n.tags.join(' '));
        if (text === null) return;
        const wanted = text.split(/[\s,]+/).filter((t) => t);
        await api('POST', '/api/v1/nodes/' + encodeURIComponent(n.id) + '/tags', {
          add: wanted.filter((t) => !n.tags.includes(t)),
          remove: n.tags.filter((t) => !wanted.includes(t)),
        });
        await refresh();
      }), button('Remove', 'danger', async () => {
        if (!window.confirm('Remove ' + n.name + ' from the network?')) return;
        await api('DELETE', '/api/v1/nodes/' + encodeURIComponent(n.id));
        await refresh();
      })]);
      return tr;
    });
  fill('nodes', rows);
}

async function loadNodes() {
  state.nodes = (await api('GET', '/api/v1/nodes')).nodes;
  renderNodes();
}

async function loadPending() {
  const pending = (await api('GET', '/api/v1/pending')).pending;
  $('pending-count').textContent = pending.length ? '(' + pending.length + ')' : '';
  fill('pending', pending.map((p) => {
    const tr = document.createElement('tr');
    tr.dataset.id = p.id;
    cell(tr, 'Name', p.name);
    cell(tr, 'OS', p.os);
    cell(tr, 'Waiting since', p.since);
    cell(tr, 'ID', p.id);
    actionsCell(tr, [
      button('Approve', 'primary', async () => {
        await api('POST', '/api/v1/pending/' + encodeURIComponent(p.id) + '/approve');
        await refresh();
      }),
      button('Deny', 'danger', async () => {
        await api('POST', '/api/v1/pending/' + encodeURIComponent(p.id) + '/deny');
        await refresh();
      }),
    ]);
    return tr;
  }));
}

async function loadKeys() {
  const keys = (await api('GET', '/api/v1/keys')).keys;
  fill('keys', keys.map((k) => {
    const tr = document.createElement('tr');
    tr.dataset.id = k.id;
    cell(tr, 'ID', k.id);
    cell(tr, 'Kind', (k.reusable ? 'reusable' : 'one-use') + (k.ephemeral ? ', ephemeral' : ''));
    cell(tr, 'Uses', k.uses);
    cell(tr, 'Created', k.created);
    cell(tr, 'Expires', k.expires || 'never');
    cell(tr, 'State', k.state);
    actionsCell(tr, k.state === 'revoked' ? [] : [button('Revoke', 'danger', async () => {
      await api('DELETE', '/api/v1/keys/' + encodeURIComponent(k.id));
      await loadKeys();
    })]);
    return tr;
  }));
}

async function loadServers() {
  const servers = (await api('GET', '/api/v1/servers')).servers;
  fill('servers', servers.map((s) => {
    const tr = document.createElement('tr');
    cell(tr, 'ID', s.id + (s.self ? ' (this one)' : ''));
    cell(tr, 'Relay address', s.relayAddress);
    cell(tr, 'Lease until', s.leaseUntil);
    cell(tr, 'Nodes online', s.nodes);
    return tr;
  }));
}

async function loadLog() {
  const since = $('log-since').value;
  const log = (await api('GET', '/api/v1/log' + (since ? '?since=' + since : ''))).log;
  fill('log', log.reverse().map((e) => {
    const tr = document.createElement('tr');
    cell(tr, 'Time', e.at);
    cell(tr, 'Who', e.who);
    cell(tr, 'From', e.from);
    cell(tr, 'What', e.what);
    return tr;
  }));
}

async function loadPolicy() {
  const policy = await api('GET', '/api/v1/policy');
  $('policy-version').textContent = policy.version
    ? 'Version ' + policy.version + ' in force.'
    : 'No policy: every node may reach every port of every other node.';
  const text = $('policy-text');
  // What the operator is writing stays: a reload (the page shown again, a
  // change elsewhere) never replaces an edit that was not saved.
  if (document.activeElement !== text && text.dataset.edited !== 'yes') {
    text.value = policy.document;
  }
  text.readOnly = state.readOnly;
}

// Puts the caret at a line and column of the editor (both from 1).
function showFault(line, column) {
  const text = $('policy-text');
  const lines = text.value.split('\n');
  let at = 0;
  for (let i = 0; i < line - 1 && i < lines.length; i += 1) at += lines[i].length + 1;
  at += Math.max(0, column - 1);
  text.focus();
  text.setSelectionRange(at, Math.min(text.value.length, at + 1));
}

async function savePolicy() {
  const response = await fetch('/api/v1/policy', {
    method: 'PUT', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': state.csrf },
    body: JSON.stringify({ document: $('policy-text').value }),
  });
  const data = await response.json();
  if (!response.ok) {
    $('policy-fault').textContent = data.error;
    if (data.line) showFault(data.line, data.column);
    return;
  }
  $('policy-fault').textContent = '';
  $('policy-text').dataset.edited = '';
  await loadPolicy();
}

async function loadIssuers() {
  const issuers = (await api('GET', '/api/v1/issuers')).issuers;
  fill('issuers', issuers.map((i) => {
    const tr = document.createElement('tr');
    cell(tr, 'Name', i.name);
    cell(tr, 'Issuer', i.url);
    cell(tr, 'Audience', i.audience);
    cell(tr, 'Claims', JSON.stringify(i.claims));
    cell(tr, 'Tags', (i.tags || []).join(' '));
    actionsCell(tr, [button('Remove', 'danger', async () => {
      if (!window.confirm('Stop trusting ' + i.name + '?')) return;
      await api('DELETE', '/api/v1/issuers/' + encodeURIComponent(i.name));
      await loadIssuers();
    })]);
    return tr;
  }));
}

const loaders = {
  nodes: loadNodes, pending: loadPending, keys: loadKeys, policy: loadPolicy, issuers: loadIssuers,
  servers: loadServers, log: loadLog,
};

function page() {
  const name = location.hash.slice(1);
  return loaders[name] ? name : 'nodes';
}

async function refresh() {
  try {
    await Promise.all([loadNodes(), loadPending(), page() === 'nodes' || page() === 'pending' ? null : loaders[page()]()]);
    $('error').textContent = '';
  } catch (e) {
    $('error').textContent = e.message;
  }
}

function showPage() {
  const name = page();
  document.querySelectorAll('[data-page]').forEach((s) => { s.hidden = s.dataset.page !== name; });
  document.querySelectorAll('nav a').forEach((a) => {
    if (a.getAttribute('href') === '#' + name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  });
  refresh();
}

function follow() {
  if (state.events) state.events.close();
  const events = new EventSource('/api/v1/events');
  state.events = events;
  const soon = () => {
    clearTimeout(state.refreshTimer);
    state.refreshTimer = setTimeout(refresh, 150);
  };
  events.addEventListener('open', () => { $('live').textContent = 'live'; soon(); });
  events.addEventListener('error', () => { $('live').textContent = 'reconnecting…'; });
  events.addEventListener('node', soon);
  events.addEventListener('reload', soon);
  events.addEventListener('policy', () => { if (page() === 'policy') loadPolicy(); });
}

function showApp(session) {
  state.csrf = session.csrf;
  state.readOnly = session.readOnly;
  $('who').textContent = 'Signed in as ' + session.name + (session.readOnly ? ' (read-only)' : '');
  $('sign-in').hidden = true;
  $('app').hidden = false;
  $('sign-out').hidden = false;
  if (state.readOnly) {
    $('key-form').remove();
    $('issuer-form').remove();
    document.querySelectorAll('#policy-form button').forEach((b) => b.remove());
  }
  showPage();
  follow();
}

function showSignIn(message) {
  if (state.events) state.events.close();
  state.events = null;
  $('app').hidden = true;
  $('sign-out').hidden = true;
  $('who').textContent = '';
  $('sign-in').hidden = false;
  $('sign-in-error').textContent = message;
  $('token').focus();
}

async function start() {
  $('sign-in-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const session = await api('POST', '/api/v1/session', { token: $('token').value });
      $('token').value = '';
      showApp(session);
    } catch (e) {
      showSignIn(e.message);
    }
  });
  $('sign-out').addEventListener('click', async () => {
    try { await api('DELETE', '/api/v1/session'); } catch (e) { /* signed out either way */ }
    showSignIn('');
  });
  const keyForm = $('key-form');
  keyForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = { reusable: $('key-reusable').checked, ephemeral: $('key-ephemeral').checked };
    const expires = $('key-expires').value.trim();
    if (expires) body.expires = expires;
    try {
      const made = await api('POST', '/api/v1/keys', body);
      $('new-key-text').textContent = made.key;
      $('new-key').hidden = false;
      $('error').textContent = '';
      await loadKeys();
    } catch (e) {
      $('error').textContent = e.message;
    }
  });
  $('issuer-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const claims = {};
    for (const line of $('issuer-claims').value.split('\n').map((l) => l.trim()).filter((l) => l)) {
      const eq = line.indexOf('=');
      claims[eq < 0 ? line : line.slice(0, eq)] = eq < 0 ? '' : line.slice(eq + 1);
    }
    const body = {
      name: $('issuer-name').value.trim(), url: $('issuer-url').value.trim(),
      audience: $('issuer-audience').value.trim(), claims,
      tags: $('issuer-tags').value.split(/[\s,]+/).filter((t) => t),
      ephemeral: $('issuer-ephemeral').checked,
    };
    if ($('issuer-jwks').value.trim()) body.jwks = $('issuer-jwks').value;
    try {
      await api('POST', '/api/v1/issuers', body);
      $('issuer-fault').textContent = '';
      $('issuer-form').reset();
      await loadIssuers();
    } catch (e) {
      $('issuer-fault').textContent = e.message;
    }
  });
  $('policy-text').addEventListener('input', () => { $('policy-text').dataset.edited = 'yes'; });
  $('policy-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    try { await savePolicy(); } catch (e) { $('policy-fault').textContent = e.message; }
  });
  $('check-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const answer = await api('POST', '/api/v1/policy/check', {
        from: $('check-from').value.trim(), to: $('check-to').value.trim(), port: Number($('check-port').value),
      });
      $('check-answer').textContent = answer.answer;
    } catch (e) {
      $('check-answer').textContent = e.message;
    }
  });
  $('filter-name').addEventListener('input', renderNodes);
  $('filter-tag').addEventListener('input', renderNodes);
  $('log-since').addEventListener('change', () => loadLog().catch((e) => { $('error').textContent = e.message; }));
  window.addEventListener('hashchange', showPage);
  try {
    showApp(await api('GET', '/api/v1/session'));
  } catch (e) {
    showSignIn('');
  }
}

start();
)js";

// Each entry pairs a request path with a content type and body. The paths of the style sheet and
// script must stay equal to the href and src in kPage, or the page loads without them. The charset
// is stated because the texts hold characters outside ASCII, such as the dash for an empty cell.
// The array's size is written out: a fifth entry without raising the 4 does not compile, while a
// size larger than the list would add entries with an empty path.
constexpr std::array<std::pair<std::string_view, ConsoleAsset>, 4> kAssets{{
    {"/", {"text/html; charset=utf-8", kPage}},
    {"/index.html", {"text/html; charset=utf-8", kPage}},
    {"/console.css", {"text/css; charset=utf-8", kStyle}},
    {"/console.js", {"text/javascript; charset=utf-8", kScript}},
}};

}  // namespace

// Finds the asset by exact, case-sensitive path. The path must come without its query, as
// AdminRequest::path does: "/console.js?x=1" would match nothing. The pointer leads into the
// constant table, so it stays valid for the whole run and the caller must not free it. With four
// entries, a scan in order is enough.
const ConsoleAsset* consoleAsset(std::string_view path) {
  // Bound by reference on purpose: with a plain `auto`, `asset` would belong to a copy that dies
  // with the loop step, and the returned address would dangle.
  for (const auto& [at, asset] : kAssets) {
    if (at == path) return &asset;
  }
  // Null means that the path is no console asset, as for "/api/v1/nodes", so a caller has to test
  // the result before using it.
  return nullptr;
}

}  // namespace control
