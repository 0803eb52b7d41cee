// Shared by the inspector's browser tests: Chromium through playwright-core, a page that records
// what its console reports, the inspector's rows as the developer sees them, and curl as the
// visitor of a tunnel. A missing browser or npm package skips the test.
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { check, fail, requireFile, waitForOutput } from './harness.mjs';

const chromiumPath = '/usr/bin/chromium';
const modules = new URL('./node_modules/', import.meta.url).pathname;

export async function launchBrowser() {
  requireFile(chromiumPath, 'Chromium');
  requireFile(join(modules, 'playwright-core/package.json'), 'the npm package playwright-core');
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

export function loadHarValidator() {
  requireFile(join(modules, 'har-validator/package.json'), 'the npm package har-validator');
  return createRequire(import.meta.url)('har-validator');
}

// Runs a program; resolves with its outcome and output as bytes, whatever its exit.
export function run(command, args, input) {
  return new Promise((resolve) => {
    const child = execFile(command, args, { encoding: 'buffer', maxBuffer: 64 << 20, timeout: 30000 },
      (error, stdout, stderr) => resolve({ error, stdout, stderr: stderr.toString() }));
    if (input !== undefined) child.stdin.end(input);
  });
}

// curl as the visitor of a tunnel; resolves with the answer's body.
export async function visit(gateway, subdomain, path, options = [], input = undefined) {
  const host = `${subdomain}.localhost:${gateway.publicPort}`;
  const result = await run('curl', ['-sS', '--max-time', '20', '--resolve',
    `${host}:127.0.0.1`, ...options, `http://${host}${path}`], input);
  if (result.error) fail(`curl ${path}: ${result.stderr}`);
  return result.stdout;
}

// The inspector's loopback page, from the end of the gateway's listening line.
export async function inspectorBase(gateway) {
  const m = await waitForOutput(gateway.child, 'err', /^[\d/ :]+listening: .* inspect 127\.0\.0\.1:(\d+)/m,
    10, "the inspector's address in the gateway's log");
  return `http://127.0.0.1:${m[1]}/`;
}

// A page in a fresh browser context that records the console's errors and the page's own.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 },
    acceptDownloads: true });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(m.text()); });
  page.on('pageerror', (e) => page.problems.push(e.message));
  return page;
}

// The rows the page lists, top first, as the developer sees them.
export function listed(page) {
  return page.$$eval('#rows tr', (trs) => trs.map((tr) => ({
    id: tr.dataset.id,
    hidden: tr.hidden,
    method: tr.children[1].textContent,
    path: tr.querySelector('.path-text').textContent,
    status: tr.children[3].firstChild ? tr.children[3].firstChild.textContent : '',
    replay: Boolean(tr.querySelector('.badge.replay')),
  })));
}

export async function waitListed(page, method, path, status, what) {
  try {
    await page.waitForFunction(([m, p, s]) => [...document.querySelectorAll('#rows tr')].some(
      (tr) => tr.children[1].textContent === m && tr.querySelector('.path-text').textContent === p &&
        tr.children[3].firstChild && tr.children[3].firstChild.textContent === s),
    [method, path, String(status)], { timeout: 10000 });
  } catch {
    fail(`${what}: no row "${method} ${path} ${status}" in ${JSON.stringify(await listed(page))}`);
  }
}

// Opens the newest row of that method and path and waits until its answer is shown; resolves
// with the milliseconds from the click to then.
export async function openRow(page, method, path) {
  const index = (await listed(page)).findIndex((r) => r.method === method && r.path === path);
  check(index >= 0, `no row ${method} ${path} to open`);
  const clicked = Date.now();
  await page.click(`#rows tr:nth-child(${index + 1})`);
  await page.waitForFunction(([m, p]) => {
    const title = document.getElementById('detail-title');
    return !document.getElementById('detail').hidden &&
      title.querySelector('.d-method')?.textContent === m &&
      title.querySelector('.d-path')?.textContent === p &&
      document.querySelector('#answer-view .start-line') !== null;
  }, [method, path]);
  return Date.now() - clicked;
}

// The text of the body shown in #request-view or #answer-view, or null when none is.
export function bodyText(page, view) {
  return page.$eval(`#${view} .body-text`, (pre) => pre.textContent).catch(() => null);
}
