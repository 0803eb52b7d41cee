// The inspector page's shared parts, loaded first: its state, the API call, and small helpers
// that turn the API's values into text. Every byte the page shows came from a visitor or a local
// server and is hostile: it reaches the document only as text nodes, never as markup, a link or
// a script.
'use strict';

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

// A call of the inspector's API: { status, ok, body }, status 0 when no answer came. Never throws.
async function api(path, options = {}) {
  const init = { credentials: 'same-origin', headers: {}, ...options };
  if (options.json !== undefined) {
    init.method = init.method || 'POST';
    init.body = JSON.stringify(options.json);
    init.headers['Content-Type'] = 'application/json';
    if (state.csrf) init.headers['X-Inspect-CSRF'] = state.csrf;
    delete init.json;
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    return { status: 0, ok: false, body: null };  // the gateway is gone or restarting
  }
  let body = null;
  if (response.status !== 204) {
    try { body = await response.json(); } catch { body = null; }
  }
  return { status: response.status, ok: response.ok, body };
}

// What the capture kept of a body it cut.
function keptNote(body) {
  return `Only ${formatSize(body.kept)} of the body's ${formatSize(body.size)} were kept.`;
}

function errorText(result, fallback) {
  return result.body && typeof result.body.error === 'string' ? result.body.error : fallback;
}
