// The inspector against what it shows: a table of hostile requests and answers goes through a
// tunnel (markup and handlers in a path, a header and a body, a javascript: link, a huge and a
// deeply nested JSON body, invalid UTF-8, a decompression bomb), then the page opens each one in
// Chromium. No payload's script runs (each would set a window flag), nothing it holds becomes an
// element, the console reports nothing, every click is answered within a bound and the page's
// heap stays within one.
//   usage: node inspect_hostile_test.mjs <ombrelian-gateway> <ombrelian-tunnel> [screenshots]
import { connect } from 'node:net';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import {
  check, fail, limitTest, startClient, startGateway, startLocalServer, work,
} from './harness.mjs';
import { inspectorBase, launchBrowser, listed, newPage, openRow } from './inspect_pages.mjs';

limitTest(200);
const screenshots = process.argv[4] || work;
const clickBoundMs = 3000;         // a click that opens a request is answered within this
const heapBoundBytes = 64 << 20;  // the page's JavaScript heap with every case opened

const flag = (name) => `window.pwned=(window.pwned||[]).concat('${name}')`;
const markup = (name) => `<script>${flag(name)}</script><img src=x onerror="${flag(`${name}-img`)}">` +
  `<svg onload="${flag(`${name}-svg`)}"></svg><a href="javascript:${flag(`${name}-link`)}">open</a>`;
const deep = (levels) => '['.repeat(levels) + ']'.repeat(levels);
// A lone byte, a cut sequence, a surrogate; none of them a space to Python's request-line split.
const invalidUtf8 = Buffer.from([0xff, 0xfe, 0xc3, 0x28, 0xe2, 0x82, 0xed, 0xbf, 0xbf]);

// Each case: the request a visitor sends (the local server mirrors a POST to /mirror back with
// its Content-Type, gzip-encoded on X-Answer-Encoding: gzip), and the status it gets.
const cases = [
  { name: 'markup in the path', method: 'GET', status: 404,
    path: `/p/${markup('path').replaceAll(' ', '%20').replaceAll('"', '%22')}` },
  { name: 'markup and a link in headers', method: 'GET', path: '/headers',
    headers: [['X-Markup', markup('header')], ['X-Link', `javascript:${flag('header-link')}`],
      ['Referer', `javascript:${flag('referer')}`]] },
  { name: 'markup in a body', method: 'POST', path: '/mirror?html',
    headers: [['Content-Type', 'text/html']], body: Buffer.from(markup('body')) },
  { name: 'markup as an SVG image', method: 'POST', path: '/mirror?svg',
    headers: [['Content-Type', 'image/svg+xml']],
    body: Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" onload="${flag('svg-image')}">` +
      `<script>${flag('svg-script')}</script></svg>`) },
  { name: 'markup declared as a PNG', method: 'POST', path: '/mirror?png',
    headers: [['Content-Type', 'image/png']], body: Buffer.from(markup('png')) },
  { name: 'a huge JSON body, past the capture bound', method: 'POST', path: '/mirror?huge',
    headers: [['Content-Type', 'application/json']],
    body: Buffer.from(JSON.stringify(Array.from({ length: 60000 },
      (_, i) => ({ i, html: markup(`huge${i % 3}`) })))) },
  { name: 'a large JSON body within the bound', method: 'POST', path: '/mirror?large',
    headers: [['Content-Type', 'application/json']],
    body: Buffer.from(JSON.stringify(Array.from({ length: 2500 }, (_, i) => ({ i, v: [i, { w: 'x' }] })))) },
  { name: 'JSON nested 100,000 deep', method: 'POST', path: '/mirror?deep',
    headers: [['Content-Type', 'application/json']], body: Buffer.from(deep(100000)) },
  { name: 'gzip JSON nested 1,000,000 deep', method: 'POST', path: '/mirror?deeper',
    headers: [['Content-Type', 'application/json'], ['X-Answer-Encoding', 'gzip']],
    body: Buffer.from(deep(1000000)) },
  { name: 'invalid UTF-8 in path, header and body', method: 'POST',
    path: Buffer.concat([Buffer.from('/mirror?bytes='), invalidUtf8]),
    headers: [['Content-Type', 'text/plain; charset=utf-8'],
      ['X-Bytes', Buffer.concat([Buffer.from('<b>'), invalidUtf8])]],
    body: Buffer.concat([invalidUtf8, Buffer.from(markup('utf8'))]) },
  { name: 'a gzip bomb answer', method: 'GET', path: '/bomb' },
  { name: 'a gzip request body', method: 'POST', path: '/mirror?gzip-request',
    headers: [['Content-Type', 'application/json'], ['Content-Encoding', 'gzip']],
    body: gzipSync(Buffer.from(JSON.stringify({ zipped: markup('gzip-request') }))) },
];

// Sends one request as a visitor's bytes and reads the answer to its end.
function send(port, host, c) {
  const lines = [Buffer.from(`${c.method} `), Buffer.from(c.path), Buffer.from(' HTTP/1.1\r\n'),
    Buffer.from(`Host: ${host}\r\nConnection: close\r\n`)];
  for (const [name, value] of c.headers || []) {
    lines.push(Buffer.from(`${name}: `), Buffer.from(value), Buffer.from('\r\n'));
  }
  const body = c.body || Buffer.alloc(0);
  if (c.method === 'POST') lines.push(Buffer.from(`Content-Length: ${body.length}\r\n`));
  lines.push(Buffer.from('\r\n'), body);
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    let received = 0;
    let head = '';
    socket.on('data', (d) => { if (received < 200) head += d.toString('latin1'); received += d.length; });
    socket.on('close', () => resolve(head.split('\r\n')[0]));
    socket.on('error', (e) => fail(`${c.name}: ${e.message}`));
    socket.setTimeout(20000, () => fail(`${c.name}: no end of the answer`));
    socket.end(Buffer.concat(lines));
  });
}

const site = join(work, 'site');
mkdirSync(site);
const localPort = await startLocalServer(site, './inspect_local_server.py');
const gateway = await startGateway('-inspect-listen', '127.0.0.1:0');
const base = await inspectorBase(gateway);
await startClient(gateway, localPort, { options: ['-subdomain', 'e2e-hostile'] });
const host = `e2e-hostile.localhost:${gateway.publicPort}`;
for (const c of cases) {
  const status = await send(gateway.publicPort, host, c);
  check(status.startsWith(`HTTP/1.1 ${c.status || 200} `), `${c.name}: the tunnel answered ${status}`);
}

const browser = await launchBrowser();
const page = await newPage(browser);
await page.goto(base);
await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length >= n, cases.length);
const shownRows = await listed(page);
check(shownRows.length === cases.length, `${shownRows.length} rows for ${cases.length} requests`);

// What the page's document may hold: its own elements, text, and images from blob: URLs.
const unsafeParts = () => page.evaluate(() => {
  const found = [];
  for (const e of document.querySelectorAll('*')) {
    for (const a of e.attributes) if (/^on/i.test(a.name)) found.push(`${e.tagName} ${a.name}`);
  }
  for (const s of document.scripts) {
    if (!s.src || new URL(s.src).origin !== location.origin) found.push('a script');
  }
  for (const e of document.querySelectorAll('iframe, object, embed, svg, b, a:not(#har)')) {
    found.push(e.tagName);
  }
  for (const e of document.querySelectorAll('[href]')) {
    if (!['api/har', 'inspect.css', 'data:,'].includes(e.getAttribute('href'))) {
      found.push(`href ${e.getAttribute('href')}`);
    }
  }
  for (const img of document.images) if (!img.src.startsWith('blob:')) found.push(`img ${img.src}`);
  return found;
});

let slowestMs = 0;
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
for (const row of shownRows) {
  const tookMs = await openRow(page, row.method, row.path);
  check(tookMs < clickBoundMs, `opening ${row.path.slice(0, 60)} took ${tookMs} ms`);
  slowestMs = Math.max(slowestMs, tookMs);
  // The page answers a click on the filter at once, with the body shown.
  const started = Date.now();
  await page.click('#filter-path');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  const answeredMs = Date.now() - started;
  check(answeredMs < clickBoundMs, `with ${row.path.slice(0, 60)} open a click took ${answeredMs} ms`);
  // Each body's other views: its bytes as text and as hex.
  for (const mode of ['text', 'hex', 'readable']) {
    for (const button of await page.$$(`#detail .view-mode[data-mode="${mode}"]`)) await button.click();
  }
  const unsafe = await unsafeParts();
  check(unsafe.length === 0, `with ${row.path.slice(0, 60)} open the page holds ${unsafe.join(', ')}`);
  check(await page.evaluate(() => window.pwned === undefined),
    `a payload ran: ${await page.evaluate(() => JSON.stringify(window.pwned))}`);
}

// What each case looks like, opened: the markup as text, invalid bytes replaced, bounds said.
const opened = async (path) => {
  await openRow(page, 'POST', path);
  return page.textContent('#detail');
};
const htmlShown = await opened('/mirror?html');
check(htmlShown.includes(markup('body')), 'the markup body is not shown as its text');
const pngShown = await opened('/mirror?png');
check(pngShown.includes('image/png'), 'the body declared as a PNG is not described');
const hugeShown = await opened('/mirror?huge');
check(/cut/.test(hugeShown), 'the huge body does not say it was cut');
await openRow(page, 'POST', '/mirror?deeper');
const deeper = await page.$eval('#answer-view .body', (e) => e.textContent.length);
check(deeper > 0 && deeper < (4 << 20), `the deep gzip answer shows ${deeper} characters`);
const bytesRow = shownRows.find((r) => r.path.startsWith('/mirror?bytes='));
check(bytesRow.path.includes('\ufffd'), `the invalid UTF-8 path shows as ${JSON.stringify(bytesRow.path)}`);
await openRow(page, 'GET', '/bomb');
const bomb = await page.textContent('#answer-view .body');
check(/gzip/.test(bomb), `the bomb's answer does not say it was gzip: ${bomb.slice(0, 200)}`);

await cdp.send('HeapProfiler.collectGarbage');  // what the page keeps, not what it has yet to free
const metrics = (await cdp.send('Performance.getMetrics')).metrics;
const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value;
console.log(`the slowest case opened ${slowestMs} ms after its click`);
console.log(`the page's JavaScript heap with every case opened: ${(heap / (1 << 20)).toFixed(1)} MiB`);
check(heap < heapBoundBytes, `the page's heap grew to ${heap} bytes`);
await page.screenshot({ path: join(screenshots, 'inspector-hostile.png') });
check(page.problems.length === 0, `the page reported: ${page.problems.join(' | ')}`);

await browser.close();
console.log('inspector against hostile content: passed');
process.exit(0);
