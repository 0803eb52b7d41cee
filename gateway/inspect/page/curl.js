// "Copy as curl": a captured request as a POSIX shell command that sends the same bytes.
'use strict';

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
  if (body.cut) notes.push(keptNote(body));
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
