// Headless Chromium over HTTPS with HTTP/2: a page of 100 scripts through a cold tunnel comes
// over one h2 connection (nextHopProtocol h2, one connection id), every asset right and none
// refused, one client row per request; a WebSocket beside it goes over the same connection, by
// extended CONNECT (RFC 8441), and reaches the local server as an HTTP/1.1 upgrade. The local
// server is Node's own HTTP/1.1 server with the ws package on it.
//   usage: node http2_browser_test.mjs <ombrelian-gateway> <ombrelian-tunnel>
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { join } from 'node:path';
import {
  check, limitTest, requireFile, rows, startClient, startGateway, waitForOutput, work,
} from './harness.mjs';

const chromiumPath = '/usr/bin/chromium';
requireFile(chromiumPath, 'Chromium');
requireFile(new URL('./node_modules/playwright-core/package.json', import.meta.url).pathname,
  'the npm package playwright-core');
requireFile(new URL('./node_modules/ws/package.json', import.meta.url).pathname, 'the npm package ws');
const { chromium } = await import('playwright-core');
const { WebSocketServer } = await import('ws');
limitTest(120);

const ASSETS = 100;
const token = (i) => `asset-${i}-${'x'.repeat(i * 37)}`;  // a length of its own too
const page100 = `<!doctype html><html><head><meta charset="utf-8"><title>h2 page</title>
<link rel="icon" href="data:,"><script>window.loaded = {};</script>
${Array.from({ length: ASSETS }, (_, i) => `<script src="/asset/${i}.js"></script>`).join('\n')}
</head><body><p id="done">page</p></body></html>`;
const local = createServer((request, answer) => {
  const asset = request.url.match(/^\/asset\/(\d+)\.js$/);
  if (request.url === '/') {
    answer.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    answer.end(page100);
  } else if (asset) {
    answer.writeHead(200, { 'content-type': 'text/javascript' });
    answer.end(`window.loaded[${asset[1]}] = ${JSON.stringify(token(+asset[1]))};\n`);
  } else {
    answer.writeHead(404);
    answer.end();
  }
});
const sockets = new WebSocketServer({ server: local });
const upgrades = [];  // the raw head of each WebSocket's upgrade, as the local server got it
sockets.on('connection', (socket, request) => {
  upgrades.push(request.rawHeaders);
  socket.on('message', (data) => socket.send(`echo: ${data}`));
});
local.listen(0, '127.0.0.1');
await once(local, 'listening');

const key = join(work, 'tls.key');
const cert = join(work, 'tls.crt');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
  '-nodes', '-days', '1', '-subj', '/CN=localhost', '-addext',
  'subjectAltName=DNS:*.localhost,DNS:localhost', '-keyout', key, '-out', cert], { stdio: 'ignore' });
const gateway = await startGateway('-public-tls', '127.0.0.1:0', '-tls-cert', cert, '-tls-key', key);
const tlsPort = +(await waitForOutput(gateway.child, 'err', /public-tls 127\.0\.0\.1:(\d+)/, 10,
  'the TLS port'))[1];
const client = await startClient(gateway, local.address().port, { options: ['-subdomain', 'e2e-h2'] });

const browser = await chromium.launchPersistentContext(join(work, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  ignoreHTTPSErrors: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage();
page.setDefaultTimeout(30000);
const statuses = [];
page.on('response', (response) => statuses.push(response.status()));
const cdp = await browser.newCDPSession(page);
await cdp.send('Network.enable');
const connections = new Set();
cdp.on('Network.responseReceived', (event) => connections.add(event.response.connectionId));

const origin = `https://e2e-h2.localhost:${tlsPort}`;
const response = await page.goto(`${origin}/`, { waitUntil: 'load' });
check(response.status() === 200, `the page answered ${response.status()}`);
const seen = await page.evaluate(() => ({
  loaded: window.loaded,
  protocols: [performance.getEntriesByType('navigation')[0].nextHopProtocol,
    ...performance.getEntriesByType('resource').map((r) => r.nextHopProtocol)],
}));
const wrong = Array.from({ length: ASSETS }, (_, i) => i).filter((i) => seen.loaded[i] !== token(i));
check(wrong.length === 0, `${wrong.length} assets wrong or missing, such as ${wrong.slice(0, 5)}`);
check(seen.protocols.length === ASSETS + 1 && seen.protocols.every((p) => p === 'h2'),
  `protocols: ${[...new Set(seen.protocols)]} over ${seen.protocols.length} requests`);
check(statuses.length === ASSETS + 1 && statuses.every((s) => s === 200),
  `statuses: ${[...new Set(statuses)]} over ${statuses.length} answers`);
check(connections.size === 1, `the page came over ${connections.size} connections`);
const deadline = Date.now() + 10000;
while (rows(client).length < ASSETS + 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
const shown = rows(client);
check(shown.length === ASSETS + 1 && shown.every((r) => r.method === 'GET' && r.status === '200 OK'),
  `${shown.length} rows for ${ASSETS + 1} requests: ${JSON.stringify(shown.slice(0, 3))}`);

// A WebSocket beside the page: Chromium opens it on the page's connection by extended CONNECT.
const echoed = await page.evaluate((url) => new Promise((resolve, reject) => {
  const socket = new WebSocket(url);
  socket.onopen = () => socket.send('hello over the tunnel');
  socket.onmessage = (event) => { resolve(event.data); socket.close(); };
  socket.onerror = () => reject(new Error('the WebSocket failed'));
}), `wss://e2e-h2.localhost:${tlsPort}/ws`);
check(echoed === 'echo: hello over the tunnel', `the WebSocket answered ${echoed}`);
// The head the gateway writes for an extended CONNECT: names in lower case, as HTTP/2 carries
// them, and its own key, where Chromium's HTTP/1.1 handshake sends "Connection: Upgrade".
check(upgrades.length === 1 && upgrades[0][2] === 'connection' && upgrades[0][3] === 'upgrade' &&
  upgrades[0][4] === 'upgrade' && upgrades[0][5] === 'websocket',
`the WebSocket's upgrade came as ${JSON.stringify(upgrades)}`);

await browser.close();
console.log('http2 browser end-to-end: passed');
process.exit(0);
