// The link benchmark's browser, run on the visitor host: headless Chromium, driven by
// playwright-core from tests/e2e, loads the page of each path once, each in a fresh context
// (its own cache and connections), and prints one JSON line {"ms": {name: loadEventEnd in ms},
// "ended": {name: when the load ended, CLOCK_MONOTONIC seconds}}.
//   node link_browser.mjs '{"rules": R, "assets": 30, "images": 20, "scripts": 5,
//                           "paths": [[name, url], ...], "warm": URL, "notBefore": S}'
// The untimed first load goes to `warm` when given (a data: URL leaves every path idle), else to
// the first path; with `notBefore` (CLOCK_MONOTONIC seconds, the clock of Python's
// time.monotonic) no timed load starts before then, so that a path's idle gap is exact however
// long the browser took to start.
// The names resolve through the host resolver rules R (the lab's hosts only); no proxy. Every
// load is checked: status 200, every asset answered, every image decoded, every script ran.
// Exit 1 with a message otherwise, or when the whole takes longer than 120 s.
import { createRequire } from 'node:module';

const { rules, assets, images, scripts, paths, warm, notBefore } = JSON.parse(process.argv[2]);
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

// Loads the URL in a new context; returns loadEventEnd, measured from the navigation's start.
async function load(url) {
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
    }));
    check(seen.assets === assets, `${url}: ${seen.assets} of ${assets} assets answered 200`);
    check(seen.images === images, `${url}: ${seen.images} images decoded`);
    check(seen.scripts === scripts, `${url}: ${seen.scripts} of ${scripts} scripts ran`);
    return seen.loadEventEnd;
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
      '--no-proxy-server', `--host-resolver-rules=${rules}`],
  });
  if (warm) await warmUp(warm);
  else await load(paths[0][1]);  // untimed: the first load of a browser also starts its processes
  const waitMs = notBefore ? (notBefore - monotonicSeconds()) * 1000 : 0;
  if (waitMs > 0) await new Promise((resolve) => setTimeout(resolve, waitMs));
  const times = {};
  const ended = {};
  for (const [name, url] of paths) {
    times[name] = await load(url);
    ended[name] = monotonicSeconds();
  }
  console.log(JSON.stringify({ ms: times, ended }));
  await finish(0);
} catch (error) {
  await finish(1, error.message);
}
