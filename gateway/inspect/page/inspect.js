// The inspector page's session and its opened request: the login when the gateway asks for one,
// then the list (list.js) and one request shown whole, with its bodies (body_views.js), replay,
// edited or as it was, and "Copy as curl" (curl.js). Loaded last: it starts the page.
'use strict';

// ---- Session and login ----

async function start() {
  const session = await api('api/session');
  if (!session.ok || !session.body) {
    byId('login').hidden = false;
    byId('login-error').textContent = `The inspector did not answer (${session.status}).`;
    return;
  }
  state.csrf = typeof session.body.csrf === 'string' ? session.body.csrf : '';
  if (session.body.loginNeeded && !session.body.authenticated) {
    showLogin();
    return;
  }
  byId('logout').hidden = !session.body.loginNeeded;
  // A wrong token gets the same session as one without tunnels: say so where nothing shows.
  byId('empty-token').hidden = !session.body.loginNeeded;
  await showInspector();
}

function showLogin() {
  stopEvents();
  closeDetail();
  for (const row of state.rows.values()) row.remove();
  state.rows.clear();
  state.summaries.clear();
  byId('inspector').hidden = true;
  byId('logout').hidden = true;
  byId('har').hidden = true;
  byId('login').hidden = false;
  setLive('out', 'logged out');
  byId('token').focus();
}

async function logIn(event) {
  event.preventDefault();
  const error = byId('login-error');
  error.textContent = '';
  byId('login-submit').disabled = true;
  try {
    const result = await api('api/login', { json: { token: byId('token').value } });
    if (result.ok) {
      byId('token').value = '';
      byId('login').hidden = true;
      await start();
    } else if (result.status === 0) {
      error.textContent = 'The inspector could not be reached.';
    } else if (result.status === 429) {
      error.textContent = errorText(result, 'Too many attempts: wait a little and try again.');
    } else {
      error.textContent = errorText(result, 'That token was refused.');
    }
  } catch {
    error.textContent = 'The inspector could not be reached.';
  } finally {
    byId('login-submit').disabled = false;
  }
}

async function logOut() {
  await api('api/logout', { json: {} });
  state.csrf = '';
  showLogin();
}

// ---- One request opened ----

async function openRequest(id) {
  state.openId = id;
  for (const [rowId, row] of state.rows) row.classList.toggle('open', rowId === id);
  byId('editor').hidden = true;
  byId('curl-box').hidden = true;
  byId('action-note').textContent = '';
  await refreshOpen();
}

let refreshing = null;  // one fetch of the opened entry at a time; events coalesce into it
let refreshAgain = false;

async function refreshOpen() {
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      refreshAgain = false;
      const id = state.openId;
      if (!id) break;
      const result = await api(`api/requests/${encodeURIComponent(id)}`);
      if (state.openId !== id) continue;
      if (!result.ok || !result.body) {
        showGone(result);
        break;
      }
      showEntry(result.body);
    } while (refreshAgain);
  })();
  try { await refreshing; } finally { refreshing = null; }
}

function showGone(result) {
  byId('detail').hidden = false;
  const why = result.status === 404 ? 'This request is no longer kept.'
    : result.status === 0 ? 'The inspector did not answer.'
      : `The inspector answered ${result.status}.`;
  byId('detail-title').replaceChildren(element('span', '', why));
  byId('detail-facts').replaceChildren();
  byId('request-view').replaceChildren();
  byId('answer-view').replaceChildren();
  byId('relay').hidden = true;
}

function closeDetail() {
  state.openId = null;
  state.openEntry = null;
  releaseImages();
  byId('detail').hidden = true;
  for (const row of state.rows.values()) row.classList.remove('open');
}

function releaseImages() {
  for (const url of state.imageUrls) URL.revokeObjectURL(url);
  state.imageUrls = [];
}

function showEntry(entry) {
  state.openEntry = entry;
  releaseImages();
  byId('detail').hidden = false;
  const title = byId('detail-title');
  title.replaceChildren(
    element('span', 'd-method', entry.method),
    element('span', 'd-path', entry.path),
    element('span', `d-status ${statusClass(entry.status)}`,
      entry.status ? entry.status : (entry.state === 'open' ? 'waiting' : 'no answer')));
  if (entry.replayOf) title.append(element('span', 'badge replay', 'replay'));

  const facts = [
    ['Tunnel', entry.tunnel], ['Visitor', entry.visitor], ['Scheme', entry.scheme],
    ['Started', formatClock(entry.startedAt)], ['First byte', formatMs(entry.firstByteMs)],
    ['Last byte', formatMs(entry.lastByteMs)], ['Sent', formatSize(entry.requestBytes)],
    ['Received', formatSize(entry.answerBytes)],
  ];
  if (entry.kind && entry.kind !== 'http') facts.push(['Kind', entry.kind]);
  if (entry.state === 'cut') facts.push(['State', 'cut before the end']);
  const list = byId('detail-facts');
  list.replaceChildren();
  for (const [name, value] of facts) {
    if (value === undefined || value === null || value === '') continue;
    const fact = element('span', 'fact');
    fact.append(element('span', 'fact-name', name), element('span', 'fact-value', value));
    list.append(fact);
  }

  const relay = byId('relay');
  relay.hidden = !entry.relay;
  if (entry.relay) {
    relay.textContent = `Relayed after the handshake: ${formatSize(entry.relay.toLocal)} to the ` +
      `local server, ${formatSize(entry.relay.toVisitor)} to the visitor`;
  }
  const httpLike = !entry.kind || entry.kind === 'http';
  // A body cut when captured cannot be sent as it was; edited, it is the developer's choice.
  const cutBody = Boolean(entry.request && entry.request.body && entry.request.body.cut);
  byId('replay').disabled = !httpLike || !entry.request || cutBody;
  byId('replay').title = cutBody ? 'The body was cut when captured: edit it to replay' : '';
  byId('edit').disabled = !httpLike || !entry.request;
  byId('curl').disabled = !entry.request;
  showMessage(byId('request-view'), 'Request', entry.request, entry);
  showMessage(byId('answer-view'), 'Answer', entry.answer, entry);
}

function showMessage(view, name, message, entry) {
  view.replaceChildren(element('h3', '', name));
  if (!message) {
    view.append(element('p', 'note', entry.state === 'open' ? 'Waiting for the answer…'
      : 'No answer was captured.'));
    return;
  }
  view.append(element('div', 'start-line', message.startLine));
  const headers = Array.isArray(message.headers) ? message.headers : [];
  if (headers.length > 0) {
    const table = element('table', 'headers');
    for (const h of headers) {
      if (!Array.isArray(h)) continue;
      const row = element('tr');
      row.append(element('th', '', h[0]), element('td', '', h[1]));
      table.append(row);
    }
    view.append(table);
  }
  showBody(view, message.body || null);
}

// ---- Replay ----

async function sendReplay(edit) {
  const id = state.openId;
  if (!id) return;
  const note = byId('action-note');
  note.textContent = 'Sending the replay…';
  const result = await api(`api/requests/${encodeURIComponent(id)}/replay`, { json: edit || {} });
  if (result.status === 202 && result.body && typeof result.body.id === 'string') {
    note.textContent = 'Replay sent: it opens here as soon as it arrives.';
    byId('editor').hidden = true;
    if (state.summaries.has(result.body.id)) openRequest(result.body.id);
    else state.openReplayId = result.body.id;
  } else {
    note.textContent = `The replay was refused: ${errorText(result, `status ${result.status}`)}`;
  }
}

function openEditor() {
  const entry = state.openEntry;
  if (!entry || !entry.request) return;
  const request = entry.request;
  byId('curl-box').hidden = true;
  byId('edit-method').value = entry.method || '';
  byId('edit-path').value = entry.path || '';
  byId('edit-headers').value = (request.headers || [])
    .filter((h) => !/^(content-length|transfer-encoding)$/i.test(String(h[0])))
    .map((h) => `${h[0]}: ${h[1]}`).join('\n');
  const body = request.body || { size: 0 };
  const bytes = bytesFromBase64(body.base64);
  const text = textFrom(bytes, body.cut);
  const bodyField = byId('edit-body');
  const notes = [];
  bodyField.dataset.binary = text === null ? 'yes' : '';
  bodyField.disabled = text === null;
  bodyField.value = text === null ? '' : text;
  if (text === null) notes.push(`The body is binary (${formatSize(bytes.length)}): sent as it was.`);
  if (body.cut) notes.push(keptNote(body));
  byId('edit-note').textContent = notes.join(' ');
  byId('editor').hidden = false;
  byId('edit-method').focus();
}

// The edited request as the replay API takes it, or a text saying what is wrong with it.
function readEditor() {
  const method = byId('edit-method').value.trim();
  if (!tokenPattern.test(method)) return 'The method must be one word, such as GET or POST.';
  const path = byId('edit-path').value.trim();
  if (!/^\/[^\s\x00-\x1F\x7F]*$/.test(path)) return 'The path must start with / and hold no spaces.';
  const headers = [];
  for (const line of byId('edit-headers').value.split('\n')) {
    if (line.trim() === '') continue;
    const colon = line.indexOf(':');
    const name = colon < 0 ? '' : line.slice(0, colon).trim();
    const value = colon < 0 ? '' : line.slice(colon + 1).trim();
    if (!tokenPattern.test(name) || /[\x00-\x08\x0A-\x1F\x7F]/.test(value)) {
      return `Not a header line: ${line}`;
    }
    headers.push([name, value]);
  }
  const bodyField = byId('edit-body');
  let bytes;
  if (bodyField.dataset.binary) {
    const body = state.openEntry.request.body || {};
    bytes = bytesFromBase64(body.base64);
  } else {
    bytes = new TextEncoder().encode(bodyField.value);
  }
  // The gateway frames the body itself: it writes Content-Length and drops hop-by-hop fields.
  return { method, path, headers, bodyBase64: base64FromBytes(bytes) };
}

async function submitEditor(event) {
  event.preventDefault();
  const edit = readEditor();
  if (typeof edit === 'string') {
    byId('edit-note').textContent = edit;
    return;
  }
  await sendReplay(edit);
}

// ---- Wiring ----

function wire() {
  byId('login-form').addEventListener('submit', logIn);
  byId('logout').addEventListener('click', logOut);
  byId('filters').addEventListener('submit', (e) => e.preventDefault());
  for (const id of ['filter-method', 'filter-path', 'filter-status']) {
    byId(id).addEventListener('input', applyFilters);
  }
  const rows = byId('rows');
  rows.addEventListener('click', (e) => {
    const row = e.target.closest('tr');
    if (row && row.dataset.id) openRequest(row.dataset.id);
  });
  rows.addEventListener('keydown', (e) => {
    const row = e.target.closest('tr');
    if (!row) return;
    if (e.key === 'Enter') openRequest(row.dataset.id);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      let next = e.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling;
      while (next && next.hidden) {
        next = e.key === 'ArrowDown' ? next.nextElementSibling : next.previousElementSibling;
      }
      if (next) { next.focus(); openRequest(next.dataset.id); }
    }
  });
  byId('close').addEventListener('click', closeDetail);
  byId('replay').addEventListener('click', () => sendReplay(null));
  byId('edit').addEventListener('click', openEditor);
  byId('editor').addEventListener('submit', submitEditor);
  byId('edit-cancel').addEventListener('click', () => { byId('editor').hidden = true; });
  byId('curl').addEventListener('click', copyCurl);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !byId('detail').hidden) closeDetail();
  });
}

wire();
start().catch(() => setLive('down', 'the inspector did not answer'));
