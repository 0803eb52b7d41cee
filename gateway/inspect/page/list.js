// The inspector page's list of requests: newest first, live from the gateway's events, each row
// updated when its request ends, with the method, path and status filters.
'use strict';

const maxRows = 1000;  // the list keeps the newest requests; older rows leave the page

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
      const session = await api('api/session');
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
