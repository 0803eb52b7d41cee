// Headless Chromium on the lab's visitor host, driven by playwright-core from tests/e2e.
//   node browser.mjs page <url> <screenshot>         the page with its stylesheet, script, image
//   node browser.mjs authorize|deny <link>           opens the link and presses that button;
//                                                    prints "subdomain <name>" and "peer <address>"
//                                                    as the page showed them
// The browser resolves the lab's domain to the gateway host through --host-resolver-rules and
// uses no proxy. Exit 0 when every check held, 1 with a message otherwise.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [mode, target, screenshot] = process.argv.slice(2);
const gatewayAddress = process.env.LAB_GATEWAY_ADDRESS;
const domain = process.env.LAB_DOMAIN;
const profile = mkdtempSync(join(tmpdir(), 'tunnel-lab-chromium-'));
let browser;

async function finish(status, message) {
  if (message) console.error(`FAIL: ${message}`);
  if (browser) await browser.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  process.exit(status);
}
setTimeout(() => finish(1, `the browser took longer than 90 s (${mode})`), 90000);
function check(condition, message) {
  if (!condition) throw new Error(message);
}

const require = createRequire(new URL('../e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

try {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-proxy-server',
      `--host-resolver-rules=MAP ${domain} ${gatewayAddress}, MAP *.${domain} ${gatewayAddress}`],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);

  if (mode === 'page') {
    const response = await page.goto(target, { waitUntil: 'load' });
    check(response.status() === 200, `the page answered ${response.status()}`);
    const dom = await page.evaluate(() => ({
      title: document.title,
      colour: getComputedStyle(document.getElementById('title')).color,
      script: document.getElementById('script').textContent,
      image: [document.getElementById('logo').naturalWidth,
        document.getElementById('logo').naturalHeight],
    }));
    check(dom.title === 'Through the lab', `title: ${dom.title}`);
    check(dom.colour === 'rgb(0, 128, 0)', `the stylesheet did not apply: ${dom.colour}`);
    check(dom.script === 'script ran', `the script did not run: ${dom.script}`);
    check(dom.image[0] === 3 && dom.image[1] === 2, `the image: ${dom.image}`);
    await page.screenshot({ path: screenshot });
  } else if (mode === 'authorize' || mode === 'deny') {
    const response = await page.goto(target);
    check(response.status() === 200, `the authorization page answered ${response.status()}`);
    console.log(`subdomain ${await page.textContent('#subdomain')}`);
    console.log(`peer ${await page.textContent('#peer')}`);
    await page.click(mode === 'authorize' ? '#authorize' : '#deny');
    await page.waitForSelector(mode === 'authorize' ? '#done' : '#denied');
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
  await finish(0);
} catch (error) {
  await finish(1, error.message);
}
