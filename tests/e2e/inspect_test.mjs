// The traffic inspector in a real browser, with a real gateway, client and local server, and curl
// as the visitor. On the loopback inspector listener: requests appear live (and after a cut event
// stream), one opened shows its JSON body laid out and a gzip answer uncompressed, rows update
// when their answer ends, the filters choose rows, an edited replay
// reaches the local server and the client's screen, "Copy as curl" runs in a shell and sends
// the same bytes, and the HAR download passes a HAR reader. On the public side: the page asks for
// a token, keeps a strict session cookie, and another token's session sees none of the tunnels;
// the same over HTTPS with a Secure cookie; the browser that pressed Authorize for a tunnel sees
// it without a login, another browser not.
//   usage: node inspect_test.mjs <ombrelian-gateway> <ombrelian-tunnel> [folder for screenshots]
import { createHash } from 'node:crypto';
import { connect, createServer } from 'node:net';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  check, fail, limitTest, rows, startClient, startGateway, startLocalServer, waitForOutput,
  waitForRow, waitOnlineScreen, work,
} from './harness.mjs';
import {
  bodyText, inspectorBase, launchBrowser, listed, loadHarValidator, newPage, openRow, run, visit,
  waitListed,
} from './inspect_pages.mjs';

const harValidator = loadHarValidator();
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const screenshots = process.argv[4] || work;
limitTest(200);

const site = join(work, 'site');
mkdirSync(site);
const catalogue = { shop: 'tunnel goods', items: [{ name: 'lamp', price: 12 }, { name: 'desk' }],
  open: true, note: null };
writeFileSync(join(site, 'catalogue.json'), JSON.stringify(catalogue));
const localPort = await startLocalServer(site, './inspect_local_server.py');

const browser = await launchBrowser();

// ---- The loopback inspector listener ----
{
  const gateway = await startGateway('-inspect-listen', '127.0.0.1:0');
  const base = await inspectorBase(gateway);
  const client = await startClient(gateway, localPort, { options: ['-subdomain', 'e2e-inspect'] });
  const page = await newPage(browser);
  await page.goto(base);
  await page.waitForSelector('#inspector:not([hidden])');
  check(await page.isHidden('#login'), 'the loopback page asked for a login');
  await page.waitForSelector('#live[data-state="live"]');

  // Live: each request appears without a reload, with the status the client printed.
  const order = { order: { id: 42, items: ['book', 'pen'], gift: false, note: 'leave at "door"' } };
  await visit(gateway, 'e2e-inspect', '/echo', ['-H', 'Content-Type: application/json',
    '--data-binary', JSON.stringify(order)]);
  await waitListed(page, 'POST', '/echo', 201, 'the JSON post');
  await visit(gateway, 'e2e-inspect', '/gzip/catalogue.json', ['--compressed']);
  await waitListed(page, 'GET', '/gzip/catalogue.json', 200, 'the gzip answer');
  await visit(gateway, 'e2e-inspect', '/missing?from=inspector');
  await waitListed(page, 'GET', '/missing?from=inspector', 404, 'the 404');
  await visit(gateway, 'e2e-inspect', '/mirror',
    ['-H', 'Content-Type: application/x-www-form-urlencoded',
      '--data-binary', 'name=J%C3%BCrgen+M&city=Z%26rich&empty=']);
  await waitListed(page, 'POST', '/mirror', 200, 'the form post');
  await waitForRow(client, 'POST', '/mirror', '200 OK');
  const top = (await listed(page))[0];
  check(top.path === '/mirror', `the newest request is not on top: ${JSON.stringify(top)}`);

  // The JSON body laid out, the gzip answer uncompressed and laid out, the form as a table.
  await openRow(page, 'POST', '/echo');
  check(await bodyText(page, 'request-view') === JSON.stringify(order, null, 2),
    `the JSON body as shown: ${await bodyText(page, 'request-view')}`);
  // The same bytes as text, then as hex, then readable again.
  await page.click('#request-view .view-mode[data-mode="text"]');
  check(await bodyText(page, 'request-view') === JSON.stringify(order), 'the JSON body as text');
  await page.click('#request-view .view-mode[data-mode="hex"]');
  const hex = await bodyText(page, 'request-view');
  check(hex.startsWith('00000000  7b 22 6f 72 64 65 72 22 3a 7b 22 69 64 22 3a 34  {"order":{"id":4'),
    `the JSON body as hex: ${hex.slice(0, 120)}`);
  await page.click('#request-view .view-mode[data-mode="readable"]');
  check(await bodyText(page, 'request-view') === JSON.stringify(order, null, 2), 'readable again');
  await openRow(page, 'GET', '/gzip/catalogue.json');
  check(await bodyText(page, 'answer-view') === JSON.stringify(catalogue, null, 2),
    `the gzip answer as shown: ${await bodyText(page, 'answer-view')}`);
  const gzipNote = await page.textContent('#answer-view .body');
  check(/gzip/.test(gzipNote), `the gzip answer does not say it was uncompressed: ${gzipNote}`);
  await openRow(page, 'POST', '/mirror');
  const form = await page.$$eval('#request-view table.form tr',
    (trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent]));
  check(JSON.stringify(form) === JSON.stringify([['name', 'Jürgen M'], ['city', 'Z&rich'], ['empty', '']]),
    `the form as shown: ${JSON.stringify(form)}`);

  // Filters: each case leaves exactly these paths shown.
  const filterCases = [
    { method: '', path: '', status: '4xx', shown: ['/missing?from=inspector'] },
    { method: '', path: '', status: '404', shown: ['/missing?from=inspector'] },
    { method: '', path: '', status: '20x', shown: ['/mirror', '/gzip/catalogue.json', '/echo'] },
    { method: '', path: '', status: '2', shown: ['/mirror', '/gzip/catalogue.json', '/echo'] },
    { method: '', path: '', status: '201, 404', shown: ['/missing?from=inspector', '/echo'] },
    { method: 'POST', path: '', status: '', shown: ['/mirror', '/echo'] },
    { method: '', path: 'CATALOGUE', status: '', shown: ['/gzip/catalogue.json'] },
    { method: 'GET', path: 'from=', status: '4xx', shown: ['/missing?from=inspector'] },
    { method: 'POST', path: '', status: '5xx', shown: [] },
  ];
  for (const c of filterCases) {
    await page.selectOption('#filter-method', c.method);
    await page.fill('#filter-path', c.path);
    await page.fill('#filter-status', c.status);
    const shown = (await listed(page)).filter((r) => !r.hidden).map((r) => r.path);
    check(JSON.stringify(shown) === JSON.stringify(c.shown),
      `filter ${JSON.stringify(c)} showed ${JSON.stringify(shown)}`);
  }
  await page.selectOption('#filter-method', '');
  await page.fill('#filter-path', '');
  await page.fill('#filter-status', '');

  // An edited replay: another method, path, header and body reach the local server, which
  // answers what it received; the replay opens as a new entry and the client prints its row.
  await openRow(page, 'POST', '/echo');
  await page.click('#edit');
  await page.fill('#edit-path', '/mirror');
  await page.fill('#edit-headers', (await page.inputValue('#edit-headers')) +
    '\nContent-Type: text/plain; charset=utf-8\nX-Answer-Encoding: gzip');
  const editedBody = 'edited body, with an "é" and a \'quote\'\n';
  await page.fill('#edit-body', editedBody);
  await page.click('#edit-send');
  await page.waitForFunction(() => document.querySelector('#detail-title .badge.replay') &&
    document.querySelector('#answer-view .start-line'));
  check(await page.textContent('#detail-title .d-path') === '/mirror', 'the replay opened another entry');
  check(await bodyText(page, 'answer-view') === editedBody,
    `the local server answered the replay with ${await bodyText(page, 'answer-view')}`);
  check((await listed(page))[0].replay, 'the replay is not marked in the list');
  await waitForRow(client, 'POST', '/mirror', '200 OK');
  check(rows(client).filter((r) => r.path === '/mirror').length === 2,
    `the client's rows after the replay: ${JSON.stringify(rows(client))}`);
  // Edited to GET /headers with a header of its own: the local server lists what came.
  await openRow(page, 'GET', '/missing?from=inspector');
  await page.click('#edit');
  await page.fill('#edit-path', '/headers');
  await page.fill('#edit-headers', (await page.inputValue('#edit-headers')) + '\nX-Edited: by the inspector');
  await page.click('#edit-send');
  await page.waitForFunction(() => document.querySelector('#detail-title .badge.replay') &&
    document.querySelector('#detail-title .d-path').textContent === '/headers' &&
    document.querySelector('#answer-view .body-text'));
  const seen = await bodyText(page, 'answer-view');
  check(/^X-Edited: by the inspector$/m.test(seen), `the local server saw the headers ${seen}`);
  await waitForRow(client, 'GET', '/headers', '200 OK');
  // As it was: the same request once more.
  await openRow(page, 'GET', '/gzip/catalogue.json');
  await page.click('#replay');
  await page.waitForFunction(() => document.querySelector('#detail-title .badge.replay') &&
    document.querySelector('#detail-title .d-path').textContent === '/gzip/catalogue.json' &&
    document.querySelector('#answer-view .body-text'));
  check(await bodyText(page, 'answer-view') === JSON.stringify(catalogue, null, 2),
    'the replay as it was did not bring the same answer');

  // The picture of the README: a few requests, replays among them, and the JSON post opened.
  await openRow(page, 'POST', '/echo');
  await page.screenshot({ path: join(screenshots, 'inspector.png') });

  // Copy as curl: the command, run by a POSIX shell, sends the same bytes as the visitor did
  // (the local server answers their length and digest; /echo with a query is a 404 that still
  // counts them).
  const curlCases = [
    { name: 'quotes', type: 'text/plain',
      bytes: Buffer.from('it\'s "quoted", $HOME `date` \\n \'\'\nsecond line; rm -rf /x & echo\n') },
    { name: 'binary', type: 'application/octet-stream',
      bytes: Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 7) % 256)) },
  ];
  for (const c of curlCases) {
    const path = `/echo?case=${c.name}&q='x'&[a]={b}`;
    await visit(gateway, 'e2e-inspect', path, ['--globoff', '-H', `Content-Type: ${c.type}`,
      '-H', 'X-Quote: it\'s "both" $(id)', '--data-binary', '@-'], c.bytes);
    await waitListed(page, 'POST', path, 404, `the ${c.name} post`);
    await openRow(page, 'POST', path);
    await page.click('#curl');
    const command = await page.inputValue('#curl-text');
    const ran = await run('sh', ['-c', command]);
    check(!ran.error, `"Copy as curl" for ${c.name} failed: ${ran.stderr}\n${command.slice(0, 500)}`);
    check(ran.stdout.toString() === `${c.bytes.length} ${sha256(c.bytes)}\n`,
      `"Copy as curl" for ${c.name} sent other bytes: ${ran.stdout}\n${command.slice(0, 500)}`);
    await waitListed(page, 'POST', path, 404, `the ${c.name} post sent again by curl`);
    const again = (await listed(page)).filter((r) => r.path === path).length;
    check(again === 2, `${again} rows for the ${c.name} post and its curl copy`);
  }

  // A row is updated when its answer ends: /events sends its head and one event, then waits.
  const rowPending = ([path, pending]) => [...document.querySelectorAll('#rows tr')].some(
    (tr) => tr.querySelector('.path-text').textContent === path &&
      tr.classList.contains('pending') === pending);
  const slow = visit(gateway, 'e2e-inspect', '/events');
  await page.waitForFunction(rowPending, ['/events', true]);
  await visit(gateway, 'e2e-inspect', '/events/release');
  await slow;
  await page.waitForFunction(rowPending, ['/events', false]);
  await waitListed(page, 'GET', '/events', 200, 'the ended event stream');

  // A dropped event stream (a proxy between the browser and the inspector cuts every connection):
  // what came meanwhile arrives with the list fetched on reconnecting.
  const carried = new Set();
  const proxy = createServer((browserSide) => {
    const inspectorSide = connect(+new URL(base).port, '127.0.0.1');
    const drop = () => { browserSide.destroy(); inspectorSide.destroy(); };
    for (const socket of [browserSide, inspectorSide]) {
      carried.add(socket);
      socket.on('error', drop);
      socket.on('close', drop);
    }
    browserSide.pipe(inspectorSide);
    inspectorSide.pipe(browserSide);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const viaProxy = await newPage(browser);
  await viaProxy.goto(`http://127.0.0.1:${proxy.address().port}/`);
  await viaProxy.waitForSelector('#live[data-state="live"]');
  for (const socket of carried) socket.destroy();
  await viaProxy.waitForSelector('#live[data-state="down"]');
  await visit(gateway, 'e2e-inspect', '/while-cut');
  await viaProxy.waitForSelector('#live[data-state="live"]');
  await waitListed(viaProxy, 'GET', '/while-cut', 404, 'the request made while the stream was cut');
  await viaProxy.context().close();
  proxy.close();

  // The HAR download, read by a HAR reader (har-validator's HAR 1.2 schema), holds what was
  // captured: the JSON post's body and the gzip answer's text as the local server wrote it.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#har')]);
  const harPath = join(work, 'tunnels.har');
  await download.saveAs(harPath);
  check(download.suggestedFilename() === 'tunnels.har', `the HAR's name: ${download.suggestedFilename()}`);
  const har = JSON.parse(readFileSync(harPath, 'utf8'));
  try {
    await harValidator.har(har);
  } catch (error) {
    fail(`har-validator refused the HAR: ${JSON.stringify(error.errors || error.message)}`);
  }
  const entries = har.log.entries;
  const contentText = (content) => (content.encoding === 'base64'
    ? Buffer.from(content.text, 'base64').toString('utf8') : content.text);
  const posted = entries.find((e) => e.request.method === 'POST' &&
    new URL(e.request.url).pathname === '/echo' && e.request.postData?.text === JSON.stringify(order));
  check(posted && posted.response.status === 201, 'the HAR lacks the JSON post');
  const zipped = entries.filter((e) => e.request.url.endsWith('/gzip/catalogue.json'));
  check(zipped.length === 2, `${zipped.length} HAR entries for the gzip answer and its replay`);
  check(zipped.filter((e) => e._replayOf).length === 1, 'the HAR does not mark the replay');
  for (const entry of zipped) {
    check(contentText(entry.response.content) === JSON.stringify(catalogue),
      `the gzip answer in the HAR: ${JSON.stringify(entry.response.content).slice(0, 300)}`);
  }
  check(entries.length === (await listed(page)).length,
    `${entries.length} HAR entries for ${(await listed(page)).length} rows`);

  check(page.problems.length === 0, `the page reported: ${page.problems.join(' | ')}`);
  await page.context().close();
  client.child.kill('SIGTERM');
  gateway.child.kill('SIGTERM');

  // A second reader, with the gateway gone: Playwright answers the browser from the HAR alone.
  const context = await browser.newContext();
  await context.routeFromHAR(harPath, { notFound: 'abort' });
  const replayed = await context.newPage();
  const response = await replayed.goto(zipped[0].request.url);
  check(JSON.stringify(await response.json()) === JSON.stringify(catalogue),
    'the HAR did not serve the gzip answer back');
  await context.close();
}

// ---- The public side: a token's session sees its tunnels and no others ----
{
  const gateway = await startGateway('-authorize', 'token', '-tokens', 'owner-token,other-token',
    '-inspect-listen', 'off');
  const client = await startClient(gateway, localPort,
    { options: ['-token', 'owner-token', '-subdomain', 'e2e-owned'] });
  await visit(gateway, 'e2e-owned', '/owned-before-login');
  await waitForRow(client, 'GET', '/owned-before-login', '404 File not found');
  const base = `http://localhost:${gateway.publicPort}/developer-tunnels/inspect/`;

  async function logIn(page, token) {
    await page.waitForSelector('#login:not([hidden])');
    await page.fill('#token', token);
    await page.click('#login-submit');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '' ||
      !document.getElementById('inspector').hidden);
  }

  const owner = await newPage(browser);
  await owner.goto(base.slice(0, -1));  // without its slash: sent to the page
  check(owner.url() === base, `the page without its slash led to ${owner.url()}`);
  // A wrong token: refused, or a session without tunnels; either way nothing shows.
  await logIn(owner, 'wrong-token');
  if (await owner.isVisible('#inspector')) {
    check((await listed(owner)).length === 0, 'a wrong token sees requests');
    check(await owner.isVisible('#empty-token'), 'the empty list does not hint at the token');
    await owner.click('#logout');
  }
  await logIn(owner, 'owner-token');
  await waitListed(owner, 'GET', '/owned-before-login', 404, "the owner's earlier request");
  await owner.waitForSelector('#live[data-state="live"]');
  const cookie = (await owner.context().cookies()).find((c) => c.name === 'inspect_session');
  check(cookie && cookie.httpOnly && cookie.sameSite === 'Strict' && cookie.expires > 0,
    `the session cookie: ${JSON.stringify(cookie)}`);
  check(await owner.evaluate(() => !document.cookie.includes('inspect_session')),
    "the page's script can read the session cookie");

  const other = await newPage(browser);
  await other.goto(base);
  await logIn(other, 'other-token');
  await other.waitForSelector('#live[data-state="live"]');
  await visit(gateway, 'e2e-owned', '/owned-live?x=1');
  await waitListed(owner, 'GET', '/owned-live?x=1', 404, "the owner's live request");
  const ownerIds = await owner.$$eval('#rows tr', (trs) => trs.map((tr) => tr.dataset.id));
  const seenByOther = await other.evaluate(async (ids) => {
    const list = await (await fetch('api/requests')).json();
    const one = await fetch(`api/requests/${encodeURIComponent(ids[0])}`);
    const har = await (await fetch('api/har')).json();
    return { listed: list.requests.length, one: one.status, har: har.log.entries.length,
      rows: document.querySelectorAll('#rows tr').length };
  }, ownerIds);
  check(JSON.stringify(seenByOther) === JSON.stringify({ listed: 0, one: 404, har: 0, rows: 0 }),
    `another token's session saw ${JSON.stringify(seenByOther)}`);
  check(owner.problems.length === 0, `the owner's page reported: ${owner.problems.join(' | ')}`);
  await owner.context().close();
  await other.context().close();
  client.child.kill('SIGTERM');
  gateway.child.kill('SIGTERM');
}

// ---- Over HTTPS: the same login, and a Secure cookie ----
{
  const key = join(work, 'tls.key');
  const certificate = join(work, 'tls.crt');
  const made = await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt',
    'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost', '-addext',
    'subjectAltName=DNS:localhost,DNS:*.localhost', '-days', '1', '-keyout', key, '-out', certificate]);
  check(!made.error, `openssl: ${made.stderr}`);
  const gateway = await startGateway('-authorize', 'token', '-tokens', 'tls-token',
    '-inspect-listen', 'off', '-public-tls', '127.0.0.1:0', '-tls-cert', certificate, '-tls-key', key);
  const tlsPort = +(await waitForOutput(gateway.child, 'err', /public-tls 127\.0\.0\.1:(\d+)/, 5,
    'the HTTPS port'))[1];
  const client = await startClient(gateway, localPort,
    { options: ['-token', 'tls-token', '-subdomain', 'e2e-secure'] });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`https://localhost:${tlsPort}/developer-tunnels/inspect/`);
  await page.waitForSelector('#login:not([hidden])');
  await page.fill('#token', 'tls-token');
  await page.click('#login-submit');
  await page.waitForSelector('#live[data-state="live"]');
  const host = `e2e-secure.localhost:${tlsPort}`;
  const fetched = await run('curl', ['-sSk', '--max-time', '20', '--resolve', `${host}:127.0.0.1`,
    `https://${host}/secure?over=tls`]);
  check(!fetched.error, `curl over HTTPS: ${fetched.stderr}`);
  await waitListed(page, 'GET', '/secure?over=tls', 404, 'the HTTPS request');
  await openRow(page, 'GET', '/secure?over=tls');
  const facts = Object.fromEntries(await page.$$eval('#detail-facts .fact', (all) => all.map(
    (f) => [f.querySelector('.fact-name').textContent, f.querySelector('.fact-value').textContent])));
  check(facts.Scheme === 'https', `the HTTPS request's facts: ${JSON.stringify(facts)}`);
  const cookie = (await context.cookies()).find((c) => c.name === 'inspect_session');
  check(cookie && cookie.secure && cookie.httpOnly && cookie.sameSite === 'Strict',
    `the session cookie over HTTPS: ${JSON.stringify(cookie)}`);
  await context.close();
  client.child.kill('SIGTERM');
  gateway.child.kill('SIGTERM');
}

// ---- A tunnel authorized in the browser: that browser's session sees it, no login asked ----
{
  const gateway = await startGateway('-authorize', 'browser', '-inspect-listen', 'off');
  const client = await startClient(gateway, localPort,
    { options: ['-subdomain', 'e2e-pressed'], waitOnline: false });
  const link = await waitForOutput(client.child, 'out',
    /http:\/\/localhost:3000(\/developer-tunnels\/auth\?session=[0-9a-f]+)/, 10, 'the authorization link');
  const presser = await newPage(browser);
  await presser.goto(`http://localhost:${gateway.publicPort}${link[1]}`);
  await presser.click('#authorize');
  await presser.waitForSelector('#done');
  await waitOnlineScreen(client);
  await visit(gateway, 'e2e-pressed', '/pressed');
  const base = `http://localhost:${gateway.publicPort}/developer-tunnels/inspect/`;
  presser.problems.length = 0;  // the authorization page's own (its missing icon) are not ours
  await presser.goto(base);
  await waitListed(presser, 'GET', '/pressed', 404, 'the authorized tunnel in its browser');
  check(await presser.isHidden('#login'), 'the browser that pressed Authorize was asked to log in');
  const stranger = await newPage(browser);
  await stranger.goto(base);
  await stranger.waitForSelector('#login:not([hidden])');
  const strangerSees = await stranger.evaluate(async () => (await fetch('api/requests')).status);
  check(strangerSees === 401, `another browser's request list answered ${strangerSees}`);
  check(presser.problems.length === 0, `the page reported: ${presser.problems.join(' | ')}`);
  await presser.context().close();
  await stranger.context().close();
  client.child.kill('SIGTERM');
  gateway.child.kill('SIGTERM');
}

await browser.close();
console.log('inspector end-to-end: passed');
process.exit(0);
