// A WebSocket upgrade through the gateway and the client to a real WebSocket server: the row
// shows 101 in white, and messages, text and binary, pass both ways unchanged.
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { check, limitTest, requireFile, startClient, startGateway, waitForRow } from './harness.mjs';

requireFile(new URL('./node_modules/ws/package.json', import.meta.url).pathname, 'the npm package ws');
const { WebSocket, WebSocketServer } = await import('ws');
limitTest(60);

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 8 << 20 });
await once(server, 'listening');
server.on('connection', (socket, request) => {
  socket.send(`hello from the local server, you asked for ${request.url}`);
  socket.on('message', (data, isBinary) => {
    socket.send(isBinary ? data : `echo: ${data}`, { binary: isBinary });
  });
});

const gateway = await startGateway();
const client = await startClient(gateway, server.address().port, { options: ['-subdomain', 'e2e-ws'] });

// Node's resolver does not know names under .localhost; the gateway listens on loopback.
const lookup = (host, options, callback) => options.all
  ? callback(null, [{ address: '127.0.0.1', family: 4 }])
  : callback(null, '127.0.0.1', 4);
const socket = new WebSocket(`ws://e2e-ws.localhost:${gateway.publicPort}/chat?room=1`, { lookup });
const received = [];
socket.on('message', (data, isBinary) => received.push(isBinary ? Buffer.from(data) : data.toString()));
await once(socket, 'open');

const waitMessages = async (n) => {
  const deadline = Date.now() + 20000;
  while (received.length < n) {
    check(Date.now() < deadline, `only ${received.length} of ${n} messages arrived`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

await waitMessages(1);
check(received[0] === 'hello from the local server, you asked for /chat?room=1',
  `the server's greeting: ${received[0]}`);
for (let i = 0; i < 50; i++) socket.send(`message ${i}`);
const blob = randomBytes(2 * 1024 * 1024);
socket.send(blob);
await waitMessages(52);
for (let i = 0; i < 50; i++) check(received[1 + i] === `echo: message ${i}`, `echo ${i}: ${received[1 + i]}`);
const sha = (b) => createHash('sha256').update(b).digest('hex');
check(Buffer.isBuffer(received[51]) && sha(received[51]) === sha(blob), 'the binary message came back changed');

const row = await waitForRow(client, 'GET', '/chat?room=1', '101 Switching Protocols');
check(row.colour === '\x1b[37m', `the 101 row is not white: ${JSON.stringify(row.colour)}`);

socket.close();
await once(socket, 'close');
server.close();
console.log('websocket end-to-end: passed');
process.exit(0);
