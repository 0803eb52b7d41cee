// A real browser through the tunnel: headless Chromium loads a page with a stylesheet, a script
// and 23 images from the public URL, and every request adds its row; server-sent events arrive
// one by one. Then the browser
// authorization: the client prints its link, the browser opens it and presses Authorize, and the
// client shows its status screen and serves the page.
//   usage: node browser_test.mjs <ombrelian-gateway> <ombrelian-tunnel> [folder for screenshots]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import {
  check, limitTest, requireFile, rows, startClient, startGateway, startLocalServer, waitForOutput,
  waitForRow, waitOnlineScreen, work,
} from './harness.mjs';

const chromiumPath = '/usr/bin/chromium';
requireFile(chromiumPath, 'Chromium');
requireFile(new URL('./node_modules/playwright-core/package.json', import.meta.url).pathname,
  'the npm package playwright-core');
const { chromium } = await import('playwright-core');
const screenshots = process.argv[4] || work;
limitTest(150);

// A small PNG, 3 by 2 pixels of one colour, so the image's natural size can be checked.
function png(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // RGB
  const rowBytes = Buffer.from([0, ...Array(width).fill([r, g, b]).flat()]);
  const pixels = Buffer.concat(Array(height).fill(rowBytes));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels)), chunk('IEND', Buffer.alloc(0))]);
}

const site = join(work, 'site');
mkdirSync(site);
writeFileSync(join(site, 'index.html'), `<!doctype html>
<html><head><meta charset="utf-8"><title>Through the tunnel</title>
<link rel="stylesheet" href="/style.css"><link rel="icon" href="data:,">
<script src="/app.js" defer></script></head>
<body><h1 id="title">Served through the tunnel</h1><p id="script">script did not run</p>
<img id="logo" src="/logo.png" alt="logo">
${Array.from({ length: 22 }, (_, i) => `<img src="/img/${i}.png" alt="">`).join('\n')}
</body></html>
`);
writeFileSync(join(site, 'style.css'), '#title { color: rgb(0, 128, 0); }\nimg { width: 90px; }\n');
writeFileSync(join(site, 'app.js'), "document.getElementById('script').textContent = 'script ran';\n");
writeFileSync(join(site, 'logo.png'), png(3, 2, [200, 30, 30]));
mkdirSync(join(site, 'img'));
for (let i = 0; i < 22; i++) writeFileSync(join(site, 'img', `${i}.png`), png(1 + i, 1, [i, 90, 200]));
const localPort = await startLocalServer(site);

const browser = await chromium.launchPersistentContext(join(work, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage();
page.setDefaultTimeout(20000);

// The page and its assets.
{
  const gateway = await startGateway();
  const client = await startClient(gateway, localPort, { options: ['-subdomain', 'e2e-page'] });
  const requested = [];  // what the browser asked the tunnel for, over however many connections
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.hostname === 'e2e-page.localhost') requested.push(url.pathname);
  });
  const response = await page.goto(`http://e2e-page.localhost:${gateway.publicPort}/`,
    { waitUntil: 'load' });
  check(response.status() === 200, `the page answered ${response.status()}`);
  const dom = await page.evaluate(() => ({
    title: document.title,
    colour: getComputedStyle(document.getElementById('title')).color,
    script: document.getElementById('script').textContent,
    image: [document.getElementById('logo').naturalWidth, document.getElementById('logo').naturalHeight],
  }));
  check(dom.title === 'Through the tunnel', `title: ${dom.title}`);
  check(dom.colour === 'rgb(0, 128, 0)', `the stylesheet did not apply: ${dom.colour}`);
  check(dom.script === 'script ran', `the script did not run: ${dom.script}`);
  check(dom.image[0] === 3 && dom.image[1] === 2, `the image: ${dom.image}`);
  await page.screenshot({ path: join(screenshots, 'browser-page.png') });
  const images = await page.evaluate(() => [...document.images].filter((i) => i.naturalWidth > 0).length);
  check(images === 23, `${images} of 23 images loaded`);
  // One row per request, each with its path and status, though the browser reuses connections.
  check(requested.length >= 26, `the browser made only ${requested.length} requests`);
  for (const path of requested) await waitForRow(client, 'GET', path, '200 OK');
  check(rows(client).length === requested.length,
    `${rows(client).length} rows for ${requested.length} requests: ${JSON.stringify(rows(client))}`);

  // Server-sent events reach the page one by one: the second is only sent once the page has
  // seen the first and asked for it.
  const first = await page.evaluate(() => new Promise((resolve) => {
    window.received = [];
    window.source = new EventSource('/events');
    window.source.onmessage = (event) => {
      window.received.push(event.data);
      if (window.received.length === 1) resolve(event.data);
    };
  }));
  check(first === 'first', `the first event: ${first}`);
  const released = await page.evaluate(() => fetch('/events/release').then((r) => r.status));
  check(released === 204, `the release answered ${released}`);
  await page.waitForFunction(() => window.received.length >= 2);
  const received = await page.evaluate(() => { window.source.close(); return window.received; });
  check(received[0] === 'first' && received[1] === 'second', `the events: ${received}`);
  await waitForRow(client, 'GET', '/events', '200 OK');
  client.child.kill('SIGTERM');
  gateway.child.kill('SIGTERM');
}

// The browser authorization.
{
  const gateway = await startGateway('-authorize', 'browser', '-tokens', 'not-this-one');
  const client = await startClient(gateway, localPort,
    { options: ['-subdomain', 'e2e-auth'], waitOnline: false });
  const link = await waitForOutput(client.child, 'out',
    /http:\/\/localhost:3000(\/developer-tunnels\/auth\?session=[0-9a-f]+)/, 10, 'the authorization link');
  await waitForOutput(client.child, 'out', /Waiting for authorization from website/, 5, 'the wait');
  // The link names the usual page port; this test's gateway serves the page on another one.
  await page.goto(`http://127.0.0.1:${gateway.webPort}${link[1]}`);
  check(await page.textContent('#subdomain') === 'e2e-auth', 'the page names another subdomain');
  check(!client.child.output.out.includes('Online'), 'the tunnel was online before the button');
  await page.click('#authorize');
  await page.waitForSelector('#done');
  await page.screenshot({ path: join(screenshots, 'browser-authorized.png') });
  await waitOnlineScreen(client);
  check(client.subdomain === 'e2e-auth', `registered as ${client.subdomain}`);
  await page.goto(`http://e2e-auth.localhost:${gateway.publicPort}/`);
  check(await page.textContent('#title') === 'Served through the tunnel', 'the page after authorizing');
  await waitForRow(client, 'GET', '/', '200 OK');
}

await browser.close();
console.log('browser end-to-end: passed');
process.exit(0);
