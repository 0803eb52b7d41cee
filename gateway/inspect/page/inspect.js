// The traffic inspector's page: the list of captured requests, live from the gateway's events,
// and one request opened whole, decoded for reading, with replay and "Copy as curl". Every byte
// it shows came from a visitor or a local server and is hostile: it reaches the document only as
// text nodes, never as markup, a link or a script, and every decoding step has a size bound so
// that a huge or deeply nested body cannot hang the page.
'use strict';

const maxRows = 1000;           // the list keeps the newest requests; older rows leave the page
const maxShownChars = 1 << 20;  // text, JSON and forms shown up to this many characters
const maxHexBytes = 64 << 10;   // binary shown as hex up to this many bytes
const maxFormPairs = 500;
const maxIndentDepth = 64;      // JSON nested deeper is shown compact, on one line
const maxColouredChars = 200000;  // JSON coloured up to this size; past it, plain text is faster
const imageTypes = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif',
  'image/bmp', 'image/x-icon', 'image/vnd.microsoft.icon']);
const tokenPattern = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;  // an HTTP method or header name

const byId = (id) => document.getElementById(id);
const state = {
  csrf: '',
  summaries: new Map(),  // id -> Summary, as the API gives them
  rows: new Map(),       // id -> <tr>
  openId: null,
  openEntry: null,
  openReplayId: null,    // a replay sent from here: opened as soon as it arrives
  imageUrls: [],
  events: null,
  methods: new Set(),
};

// ---- Small helpers ----

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function formatSize(bytes) {
  if (typeof bytes !== 'number' || !isFinite(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

function formatMs(ms) {
  if (typeof ms !== 'number' || !isFinite(ms)) return '';
  if (Number.isInteger(ms)) return ms === 0 ? '<1 ms' : `${ms} ms`;  // the gateway counts whole ms
  return ms < 10 ? `${ms.toFixed(1)} ms` : `${Math.round(ms)} ms`;
}

function formatClock(msSinceEpoch) {
  const d = new Date(msSinceEpoch);
  if (isNaN(d.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.` +
    String(d.getMilliseconds()).padStart(3, '0');
}

function statusClass(status) {
  if (!status) return 'st-none';
  return `st-${String(status)[0]}xx`;
}

function bytesFromBase64(text) {
  if (typeof text !== 'string' || text === '') return new Uint8Array(0);
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return new Uint8Array(0);
  }
}

function base64FromBytes(bytes) {
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

// The bytes as text when they are UTF-8 without control characters, else null. A body cut by
// the capture may end inside a character: that tail is not a reason to call it binary.
function textFrom(bytes, cut) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: Boolean(cut) });
  } catch {
    return null;
  }
  return /[\x00-\x08\x0E-\x1F\x7F]/.test(text) ? null : text;
}

function mediaType(contentType) {
  return String(contentType || '').split(';')[0].trim().toLowerCase();
}

function header(message, name) {
  const wanted = name.toLowerCase();
  const found = (message && Array.isArray(message.headers) ? message.headers : [])
    .find((h) => Array.isArray(h) && String(h[0]).toLowerCase() === wanted);
  return found ? String(found[1]) : null;
}

async function api(path, options = {}) {
  const init = { credentials: 'same-origin', headers: {}, ...options };
  if (options.json !== undefined) {
    init.method = init.method || 'POST';
    init.body = JSON.stringify(options.json);
    init.headers['Content-Type'] = 'application/json';
    if (state.csrf) init.headers['X-Inspect-CSRF'] = state.csrf;
    delete init.json;
  }
  const response = await fetch(path, init);
  let body = null;
  if (response.status !== 204) {
    try { body = await response.json(); } catch { body = null; }
  }
  return { status: response.status, ok: response.ok, body };
}

function errorText(result, fallback) {
  return result.body && typeof result.body.error === 'string' ? result.body.error : fallback;
}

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

// ---- The list ----

async function showInspector() {
  byId('login').hidden = true;
  byId('inspector').hidden = false;
  byId('har').hidden = false;
  await reloadList();
  startEvents();
}

async function reloadList() {
  const result = await api('api/requests');
  if (result.status === 401 || result.status === 403) return showLogin();
  if (!result.ok || !result.body || !Array.isArray(result.body.requests)) return;
  // Oldest first, so that each one goes on top of the one before it.
  for (const summary of result.body.requests.slice(0, maxRows).reverse()) upsert(summary);
}

function setLive(name, text) {
  const live = byId('live');
  live.dataset.state = name;
  live.textContent = text;
}

function startEvents() {
  stopEvents();
  const source = new EventSource('api/events');
  let dropped = false;
  state.events = source;
  source.addEventListener('open', () => {
    setLive('live', 'live');
    if (dropped) reloadList();  // what happened while the stream was down
    dropped = false;
  });
  source.addEventListener('error', async () => {
    dropped = true;
    setLive('down', 'reconnecting');
    if (source.readyState === EventSource.CLOSED) {
      // The stream was refused rather than cut: the session may have ended.
      const session = await api('api/session').catch(() => null);
      if (session && session.body && session.body.loginNeeded && !session.body.authenticated) {
        showLogin();
      } else if (state.events === source) {
        setTimeout(() => { if (state.events === source) startEvents(); }, 3000);
      }
    }
  });
  source.addEventListener('request', (event) => {
    let summary;
    try { summary = JSON.parse(event.data); } catch { return; }
    upsert(summary);
  });
}

function stopEvents() {
  if (state.events) state.events.close();
  state.events = null;
}

function validSummary(s) {
  return s && typeof s === 'object' && typeof s.id === 'string' && s.id !== '';
}

function upsert(summary) {
  if (!validSummary(summary)) return;
  const known = state.summaries.has(summary.id);
  state.summaries.set(summary.id, summary);
  let row = state.rows.get(summary.id);
  if (!row) {
    row = element('tr');
    row.tabIndex = 0;
    row.dataset.id = summary.id;
    state.rows.set(summary.id, row);
    placeRow(row, summary);
  }
  fillRow(row, summary);
  noteMethod(summary.method);
  row.hidden = !matchesFilters(summary);
  trimRows();
  byId('empty').hidden = state.rows.size > 0;
  if (summary.id === state.openReplayId) {
    state.openReplayId = null;
    openRequest(summary.id);
  } else if (known && summary.id === state.openId) {
    refreshOpen();
  }
}

// Newest first: a new request goes on top; one older than the top (a list fetched again after
// a reconnect) goes where its start time puts it.
function placeRow(row, summary) {
  const body = byId('rows');
  let before = body.firstElementChild;
  while (before) {
    const other = state.summaries.get(before.dataset.id);
    if (!other || !(other.startedAt > summary.startedAt)) break;
    before = before.nextElementSibling;
  }
  body.insertBefore(row, before);
}

function trimRows() {
  const body = byId('rows');
  while (state.rows.size > maxRows) {
    const oldest = body.lastElementChild;
    const id = oldest.dataset.id;
    oldest.remove();
    state.rows.delete(id);
    state.summaries.delete(id);
  }
}

function fillRow(row, s) {
  const cells = [
    element('td', 'c-time', formatClock(s.startedAt)),
    element('td', 'c-method', s.method),
    element('td', 'c-path'),
    element('td', `c-status ${statusClass(s.status)}`),
    element('td', 'c-num', formatMs(s.lastByteMs)),
    element('td', 'c-num', formatSize(s.answerBytes)),
  ];
  const path = cells[2];
  if (s.replayOf) path.append(element('span', 'badge replay', 'replay'));
  if (s.kind === 'websocket') path.append(element('span', 'badge', 'WebSocket'));
  if (s.kind === 'connect') path.append(element('span', 'badge', 'CONNECT'));
  path.append(element('span', 'path-text', s.path));
  path.title = `${s.tunnel || ''} ${s.path || ''}`;
  const status = cells[3];
  status.textContent = s.status ? String(s.status) : '…';
  if (s.state === 'cut') status.append(element('span', 'badge cut', 'cut'));
  row.replaceChildren(...cells);
  row.classList.toggle('open', s.id === state.openId);
  row.classList.toggle('pending', s.state === 'open');
}

function noteMethod(method) {
  if (typeof method !== 'string' || method === '' || state.methods.has(method)) return;
  if (state.methods.size >= 32) return;  // a visitor's invented methods do not fill the menu
  state.methods.add(method);
  const select = byId('filter-method');
  const options = [...state.methods].sort();
  const chosen = select.value;
  select.replaceChildren(element('option', '', 'Any method'));
  select.firstChild.value = '';
  for (const m of options) {
    const option = element('option', '', m);
    option.value = m;
    select.append(option);
  }
  select.value = chosen;
}

// "404" one status, "4xx" or "4" a class, "40x" a range; several separated by commas or spaces.
// Returns null when the text is no such pattern.
function statusPatterns(text) {
  const parts = text.split(/[\s,]+/).filter(Boolean);
  if (parts.length === 0) return [];
  if (!parts.every((p) => /^[0-9xX]{1,3}$/.test(p))) return null;
  return parts.map((p) => p.toLowerCase().padEnd(3, 'x'));
}

function matchesFilters(s) {
  const method = byId('filter-method').value;
  if (method && s.method !== method) return false;
  const path = byId('filter-path').value;
  if (path && !String(s.path || '').toLowerCase().includes(path.toLowerCase())) return false;
  const patterns = statusPatterns(byId('filter-status').value);
  if (patterns && patterns.length > 0) {
    const code = String(s.status || 0).padStart(3, '0');
    return patterns.some((p) => [...p].every((c, i) => c === 'x' || c === code[i]));
  }
  return true;
}

function applyFilters() {
  const statusInput = byId('filter-status');
  statusInput.setAttribute('aria-invalid', String(statusPatterns(statusInput.value) === null));
  for (const [id, row] of state.rows) row.hidden = !matchesFilters(state.summaries.get(id));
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
  byId('detail-title').replaceChildren(element('span', '', result.status === 404
    ? 'This request is no longer kept.' : `The inspector answered ${result.status}.`));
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

function bodyFacts(body) {
  const facts = [formatSize(body.size)];
  if (body.contentType) facts.push(body.contentType);
  if (body.cut) facts.push(`cut: ${formatSize(body.kept)} kept`);
  return facts.join(' · ');
}

function showBody(view, body) {
  if (!body || !body.size) {
    view.append(element('p', 'note', 'No body'));
    return;
  }
  const section = element('section', 'body');
  section.append(element('div', 'body-facts', bodyFacts(body)));
  let bytes = bytesFromBase64(body.base64);
  let cut = Boolean(body.cut);
  const decoded = body.decoded;
  if (decoded && typeof decoded === 'object') {
    if (decoded.error) {
      section.append(element('p', 'note warn',
        `Could not uncompress the ${body.contentEncoding} body (${decoded.error}): shown as sent.`));
    } else {
      bytes = bytesFromBase64(decoded.base64);
      cut = cut || Boolean(decoded.cut);
      section.append(element('p', 'note', `${body.contentEncoding} encoded, shown uncompressed: ` +
        `${formatSize(decoded.size)}${decoded.cut ? ', cut for display' : ''}`));
    }
  }
  section.append(bodyView(bytes, mediaType(body.contentType), cut));
  view.append(section);
}

// The most readable safe view of a body: an image, a form, laid-out JSON, text, or hex.
function bodyView(bytes, type, cut) {
  if (imageTypes.has(type) && !cut) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    state.imageUrls.push(url);
    const img = element('img', 'body-image');
    img.alt = `${type}, ${formatSize(bytes.length)}`;
    img.src = url;
    return img;
  }
  const text = textFrom(bytes, cut);
  if (text === null) return hexView(bytes);
  if (type === 'application/x-www-form-urlencoded') return formView(text);
  const looksJson = type === 'application/json' || type.endsWith('+json') ||
    /^\s*[[{]/.test(text.slice(0, 64));
  if (looksJson) {
    const pretty = prettyJson(text);
    if (pretty !== null) return pretty.length > maxColouredChars ? textView(pretty, 'json') : colouredJson(pretty);
  }
  return textView(text, 'text');
}

function textView(text, kind) {
  const pre = element('pre', `body-text ${kind}`);
  if (text.length > maxShownChars) {
    pre.textContent = text.slice(0, maxShownChars);
    const more = element('div', 'note', `… ${text.length - maxShownChars} more characters not shown`);
    const wrap = element('div');
    wrap.append(pre, more);
    return wrap;
  }
  pre.textContent = text;
  return pre;
}

// Laid-out JSON with its keys, strings, numbers and literals coloured: text nodes in spans.
function colouredJson(pretty) {
  const token = /("(?:[^"\\]|\\.)*")(\s*:)?|(-?\d[\d.eE+-]*)|\b(true|false|null)\b/g;
  const pre = element('pre', 'body-text json');
  const parts = document.createDocumentFragment();
  let at = 0;
  for (const m of pretty.matchAll(token)) {
    if (m.index > at) parts.append(pretty.slice(at, m.index));
    const kind = m[1] ? (m[2] ? 'j-key' : 'j-string') : m[3] ? 'j-number' : 'j-literal';
    parts.append(element('span', kind, m[1] || m[0]));
    if (m[2]) parts.append(m[2]);
    at = m.index + m[0].length;
  }
  parts.append(pretty.slice(at));
  pre.append(parts);
  return pre;
}

function formView(text) {
  const pairs = [];
  let total = 0;
  for (const [name, value] of new URLSearchParams(text.slice(0, maxShownChars))) {
    total++;
    if (pairs.length < maxFormPairs) pairs.push([name, value]);
  }
  const table = element('table', 'form');
  for (const [name, value] of pairs) {
    const row = element('tr');
    row.append(element('th', '', name), element('td', '', value));
    table.append(row);
  }
  if (total <= maxFormPairs) return table;
  const wrap = element('div');
  wrap.append(table, element('div', 'note', `… ${total - maxFormPairs} more fields not shown`));
  return wrap;
}

const isJsonSpace = (c) => c === ' ' || c === '\n' || c === '\r' || c === '\t';

// JSON laid out with two spaces per level, or null when the text is not JSON. It walks the text
// once without recursion, so depth costs nothing; past maxIndentDepth it writes compactly, and
// it stops writing at maxShownChars.
function prettyJson(text) {
  try {
    JSON.parse(text);
  } catch {
    return null;
  }
  const out = [];
  let length = 0;
  let depth = 0;
  const emit = (piece) => { out.push(piece); length += piece.length; };
  const indented = () => depth <= maxIndentDepth;
  const newline = () => emit('\n' + '  '.repeat(depth));
  for (let i = 0; i < text.length && length < maxShownChars; i++) {
    const c = text[i];
    if (c === '"') {
      let end = i + 1;
      while (text[end] !== '"') end += text[end] === '\\' ? 2 : 1;
      emit(text.slice(i, end + 1));
      i = end;
    } else if (c === '{' || c === '[') {
      let next = i + 1;
      while (isJsonSpace(text[next])) next++;
      if (text[next] === '}' || text[next] === ']') {
        emit(c + text[next]);
        i = next;
      } else {
        emit(c);
        depth++;
        if (indented()) newline();
      }
    } else if (c === '}' || c === ']') {
      const wasIndented = indented();
      depth--;
      if (wasIndented) newline();
      emit(c);
    } else if (c === ',') {
      emit(',');
      if (indented()) newline();
    } else if (c === ':') {
      emit(': ');
    } else if (!isJsonSpace(c)) {
      let end = i;
      while (end < text.length && !isJsonSpace(text[end]) && !',:]}'.includes(text[end])) end++;
      emit(text.slice(i, end));
      i = end - 1;
    }
  }
  return out.join('');
}

function hexView(bytes) {
  const shown = bytes.subarray(0, maxHexBytes);
  const lines = [];
  for (let at = 0; at < shown.length; at += 16) {
    const slice = shown.subarray(at, at + 16);
    const hex = [...slice].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = [...slice].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.'))
      .join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  const pre = element('pre', 'body-text hex', lines.join('\n'));
  if (bytes.length <= maxHexBytes) return pre;
  const wrap = element('div');
  wrap.append(pre, element('div', 'note',
    `… ${formatSize(bytes.length - maxHexBytes)} more not shown`));
  return wrap;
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
  if (text === null) notes.push(`The body is binary (${formatSize(bytes.length)}): it is sent as it was.`);
  if (body.cut) notes.push(`Only ${formatSize(body.kept)} of the body's ${formatSize(body.size)} were kept.`);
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

// ---- Copy as curl ----

function shellQuote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// printf's format with every byte as an octal escape: any bytes, NUL included, through a pipe.
function printfBytes(bytes) {
  let format = '';
  for (const b of bytes) format += '\\' + b.toString(8).padStart(3, '0');
  return `printf '${format}'`;
}

// The captured request as a POSIX shell command; the note says what it cannot carry.
function curlCommand(entry) {
  const request = entry.request;
  const host = header(request, 'host') || `${entry.tunnel}.localhost`;
  const scheme = entry.scheme === 'https' ? 'https' : 'http';
  const parts = ['curl', '--globoff', '--path-as-is'];
  const body = request.body || { size: 0 };
  const bytes = bytesFromBase64(body.base64);
  const text = textFrom(bytes, body.cut);
  if (entry.method === 'HEAD') parts.push('--head');
  else if (entry.method !== 'GET' || bytes.length > 0) parts.push('-X', shellQuote(entry.method));
  parts.push(shellQuote(`${scheme}://${host}${entry.path}`));
  for (const h of request.headers || []) {
    // The URL carries the host and curl counts the body; the forwarding fields are the ones the
    // gateway wrote for the local server, and it writes them anew for curl's request.
    if (/^(host|content-length|forwarded|x-forwarded-(for|host|proto)|x-real-ip)$/i
      .test(String(h[0]))) continue;
    parts.push('-H', shellQuote(`${h[0]}: ${h[1]}`));
  }
  const notes = [];
  let command;
  if (bytes.length === 0) {
    command = parts.join(' ');
  } else if (text !== null) {
    parts.push('--data-binary', shellQuote(text));
    command = parts.join(' ');
  } else {
    parts.push('--data-binary', '@-');
    command = `${printfBytes(bytes)} | ${parts.join(' ')}`;
    notes.push('The body is binary: printf writes its bytes into curl.');
  }
  if (body.cut) notes.push(`Only ${formatSize(body.kept)} of the body's ${formatSize(body.size)} were kept.`);
  return { command, note: notes.join(' ') };
}

async function copyCurl() {
  const entry = state.openEntry;
  if (!entry || !entry.request) return;
  const { command, note } = curlCommand(entry);
  byId('editor').hidden = true;
  byId('curl-box').hidden = false;
  const field = byId('curl-text');
  field.value = command;
  field.select();
  let copied = false;
  try {
    await navigator.clipboard.writeText(command);
    copied = true;
  } catch {
    copied = false;  // no clipboard outside a secure context: the command stays selected here
  }
  byId('action-note').textContent =
    `${copied ? 'Copied to the clipboard.' : 'Selected: copy it with Ctrl+C.'} ${note}`.trim();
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
