// The developer's local server in the lab's HTTPS case, on 127.0.0.1:3000: the site folder as
// files (404 for others), GET /headers answers the X-Forwarded fields it was given, GET /events
// is a server-sent-events answer without a length (one event, the second once GET
// /events/release has come), and any WebSocket upgrade gets an echo of every message.
//   node https_server.mjs <site folder>
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, extname } from 'node:path';

const require = createRequire(new URL('../e2e/package.json', import.meta.url));
const { WebSocketServer } = require('ws');
const site = process.argv[2];
const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript',
  '.png': 'image/png', '.bin': 'application/octet-stream' };
let release = null;

const server = createServer(async (request, response) => {
  if (request.url === '/headers') {
    const h = request.headers;
    const body = `proto=${h['x-forwarded-proto']} host=${h['x-forwarded-host']} ` +
      `for=${h['x-forwarded-for']}\n`;
    response.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': body.length });
    return response.end(body);
  }
  if (request.url === '/events') {
    response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache',
      Connection: 'close' });
    response.write('data: first\n\n');
    release = () => response.end('data: second\n\n');
    return;
  }
  if (request.url === '/events/release') {
    if (release) release();
    response.writeHead(204);
    return response.end();
  }
  try {
    const path = normalize(request.url.split('?')[0]).replace(/^\/+/, '') || 'index.html';
    const body = await readFile(join(site, path));
    response.writeHead(200, { 'Content-Type': types[extname(path)] || 'application/octet-stream',
      'Content-Length': body.length });
    response.end(body);
  } catch {
    response.writeHead(404, { 'Content-Type': 'text/plain', 'Content-Length': 10 });
    response.end('not found\n');
  }
});
const sockets = new WebSocketServer({ server, maxPayload: 8 << 20 });
sockets.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
});
server.listen(3000, '127.0.0.1', () => console.log('listening'));
