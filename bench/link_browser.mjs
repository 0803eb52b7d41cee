// The link benchmark's browser, run on a visitor host: headless Chromium, driven by
// playwright-core from tests/e2e, loads the page of each path `loads` times (1 unless given;
// the paths take turns), each in a fresh context (its own cache and connections), and prints
// one JSON line {"ms": {name: loadEventEnd in ms of its first load}, "all": {name: [ms of each
// load]}, "used": {name: [protocols its pages and assets came over]}, "ended": {name: when its
// last load ended, CLOCK_MONOTONIC seconds}}.
//   node link_browser.mjs '{"rules": R, "assets": 30, "images": 20, "scripts": 5,
//                           "paths": [[name, url], ...], "warm": URL, "notBefore": S,
//                           "loads": N, "http2": false, "protocols": {name: "h2"}}'
// With "http2": false Chromium never offers HTTP/2. With "protocols", the page and every asset
// of that path must have come over that protocol (nextHopProtocol), so that a figure is never
// taken over the wrong one. HTTPS is checked against the CAs of $HOME/.pki/nssdb.
// The untimed first load goes to `warm` when given (a data: URL leaves every path idle), else to
// the first path; with `notBefore` (CLOCK_MONOTONIC seconds, the clock of Python's
// time.monotonic) no timed load starts before then, so that a path's idle gap is exact however
// long the browser took to start.
// The names resolve through the host resolver rules R (the lab's hosts only); no proxy. Every
// load is checked: status 200, every asset answered, every image decoded, every script ran.
// Exit 1 with a message otherwise, or when the whole takes longer than 120 s.
import { createRequire } from 'node:module';

const {
  rules, assets, images, scripts, paths, warm, notBefore, loads = 1, http2 = true, protocols = {},
} = JSON.parse(process.argv[2]);
const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');
let browser;

async function finish(status, message) {
  if (message) console.error(`link_browser: ${message}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(status);
}
setTimeout(() => finish(1, 'the browser took longer than 120 s'), 120000);

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function monotonicSeconds() {
  return Number(process.hrtime.bigint()) / 1e9;  // CLOCK_MONOTONIC on Linux
}

// The browser's first load, unchecked: it starts the browser's processes.
async function warmUp(url) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  } finally {
    await context.close();
  }
}

// Loads the URL in a new context; returns loadEventEnd, measured from the navigation's start,
// and the protocols the page and its assets came over. With `protocol`, each must be that one.
async function load(url, protocol) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    const response = await page.goto(url, { waitUntil: 'load' });
    check(response.status() === 200, `${url} answered ${response.status()}`);
    await page.waitForFunction(
      () => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0);
    const seen = await page.evaluate(() => ({
      loadEventEnd: performance.getEntriesByType('navigation')[0].loadEventEnd,
      assets: performance.getEntriesByType('resource')
        .filter((r) => new URL(r.name).pathname.startsWith('/a/') && r.responseStatus === 200)
        .length,
      images: [...document.images].filter((i) => i.complete && i.naturalWidth > 0).length,
      scripts: window.scriptsRan,
      protocols: [performance.getEntriesByType('navigation')[0],
        ...performance.getEntriesByType('resource')
          .filter((r) => new URL(r.name).pathname.startsWith('/a/'))]
        .map((r) => `${new URL(r.name).pathname} ${r.nextHopProtocol}`),
    }));
    check(seen.assets === assets, `${url}: ${seen.assets} of ${assets} assets answered 200`);
    check(seen.images === images, `${url}: ${seen.images} images decoded`);
    check(seen.scripts === scripts, `${url}: ${seen.scripts} of ${scripts} scripts ran`);
    if (protocol) {
      const wrong = seen.protocols.filter((p) => !p.endsWith(` ${protocol}`));
      check(wrong.length === 0, `${url}: not over ${protocol}: ${wrong.slice(0, 5).join(', ')}`);
    }
    const used = [...new Set(seen.protocols.map((p) => p.split(' ')[1]))].sort();
    return { ms: seen.loadEventEnd, used };
  } finally {
    await context.close();
  }
}

try {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-proxy-server', `--host-resolver-rules=${rules}`,
      ...(http2 ? [] : ['--disable-http2'])],
  });
  if (warm) await warmUp(warm);
  else await load(paths[0][1]);  // untimed: the first load of a browser also starts its processes
  const waitMs = notBefore ? (notBefore - monotonicSeconds()) * 1000 : 0;
  if (waitMs > 0) await new Promise((resolve) => setTimeout(resolve, waitMs));
  const times = {};
  const all = {};
  const used = {};
  const ended = {};
  for (let i = 0; i < loads; i += 1) {
    for (const [name, url] of paths) {
      const seen = await load(url, protocols[name]);
      all[name] = [...(all[name] ?? []), seen.ms];
      used[name] = [...new Set([...(used[name] ?? []), ...seen.used])].sort();
      ended[name] = monotonicSeconds();
    }
  }
  for (const [name] of paths) times[name] = all[name][0];
  console.log(JSON.stringify({ ms: times, all, used, ended }));
  await finish(0);
} catch (error) {
  await finish(1, error.message);
}
