// The inspector page's views of a captured body: an image, a form, laid-out JSON, text, or hex.
// Each has a size bound, and JSON is laid out without recursion, so that a huge or deeply nested
// body cannot hang the page.
'use strict';

const maxShownChars = 1 << 20;  // text, JSON and forms shown up to this many characters
const maxHexBytes = 64 << 10;   // binary shown as hex up to this many bytes
const maxFormPairs = 500;
const maxIndentDepth = 64;      // JSON nested deeper is shown compact, on one line
const maxColouredChars = 200000;  // JSON coloured up to this size; past it, plain text is faster
const imageTypes = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif',
  'image/bmp', 'image/x-icon', 'image/vnd.microsoft.icon']);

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
  const facts = element('div', 'body-facts');
  facts.append(element('span', 'grow', bodyFacts(body)));
  section.append(facts);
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
  let shown = bodyView(bytes, mediaType(body.contentType), cut);
  section.append(shown);
  // The readable view may hide what the bytes are: the same bytes as plain text or as hex.
  const modes = [['readable', 'Readable'], ['text', 'Text'], ['hex', 'Hex']];
  const buttons = modes.map(([mode, label]) => {
    const button = element('button', 'view-mode', label);
    button.type = 'button';
    button.dataset.mode = mode;
    button.setAttribute('aria-pressed', String(mode === 'readable'));
    button.addEventListener('click', () => {
      const next = mode === 'hex' ? hexView(bytes)
        : mode === 'text' ? textView(plainText(bytes), 'text')
          : bodyView(bytes, mediaType(body.contentType), cut);
      shown.replaceWith(next);
      shown = next;
      for (const b of buttons) b.setAttribute('aria-pressed', String(b === button));
    });
    return button;
  });
  facts.append(...buttons);
  view.append(section);
}

// The bytes as UTF-8 whatever they hold, an invalid sequence shown as U+FFFD.
function plainText(bytes) {
  return new TextDecoder('utf-8').decode(bytes.subarray(0, maxShownChars));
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
    if (pretty !== null && pretty.length > maxColouredChars) return textView(pretty, 'json');
    if (pretty !== null) return colouredJson(pretty);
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
