// Shared by the Node end-to-end tests: starts the gateway and the client on
// ephemeral loopback ports, waits for what they print with bounds, and kills every process it
// started by PID when the test ends.
//   usage: node <test>.mjs <ombrelian-gateway> <ombrelian-tunnel>
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const [gatewayBinary, clientBinary] = process.argv.slice(2);
export const skipped = 77;  // CTest's skip code: a peer this test needs is not installed

const started = [];
export const work = mkdtempSync(join(tmpdir(), 'tunnel-e2e-'));

function stopAll() {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
    }
  }
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', stopAll);

// Ends the test with a message and the tail of what the processes printed.
export function fail(message) {
  console.error(`FAIL: ${message}`);
  for (const child of started) {
    console.error(`--- ${child.name} stdout:\n${child.output.out.slice(-3000)}`);
    console.error(`--- ${child.name} stderr:\n${child.output.err.slice(-3000)}`);
  }
  process.exit(1);
}

export function check(condition, message) {
  if (!condition) fail(message);
}

// The whole test gets a bound; the processes are killed on the way out.
export function limitTest(seconds) {
  setTimeout(() => fail(`the test took longer than ${seconds} s`), seconds * 1000);
}

export function requireFile(path, what) {
  if (!existsSync(path)) {
    console.error(`SKIP: ${what} (${path}) is not installed; scripts/test.sh installs it`);
    process.exit(skipped);
  }
}

function start(name, command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.name = name;
  child.output = { out: '', err: '' };
  child.stdout.on('data', (d) => { child.output.out += d.toString('utf8'); });
  child.stderr.on('data', (d) => { child.output.err += d.toString('utf8'); });
  started.push(child);
  return child;
}

// Resolves with the first match of `pattern` in the child's stdout or stderr, or fails.
export function waitForOutput(child, stream, pattern, seconds, what) {
  return new Promise((resolve) => {
    const deadline = Date.now() + seconds * 1000;
    const poll = () => {
      const m = child.output[stream].match(pattern);
      if (m) return resolve(m);
      if (Date.now() > deadline) return fail(`timed out waiting for ${what}`);
      if (child.exitCode !== null) return fail(`${child.name} ended before ${what}`);
      setTimeout(poll, 50);
    };
    poll();
  });
}

export async function startGateway(...options) {
  const child = start('ombrelian-gateway', gatewayBinary,
    ['-listen', '127.0.0.1:0', '-public', '127.0.0.1:0', '-web', '127.0.0.1:0', ...options]);
  const m = await waitForOutput(child, 'err',
    /listening: control 127\.0\.0\.1:(\d+) public 127\.0\.0\.1:(\d+) web 127\.0\.0\.1:(\d+)/,
    10, "the gateway's listening line");
  return { child, controlPort: +m[1], publicPort: +m[2], webPort: +m[3] };
}

// Starts the client; waits for its status screen unless told the tunnel must first be authorized.
export async function startClient(gateway, localPort, { options = [], waitOnline = true } = {}) {
  const child = start('ombrelian-tunnel', clientBinary,
    ['-gateway', `127.0.0.1:${gateway.controlPort}`, ...options, String(localPort)]);
  const client = { child, subdomain: null };
  if (waitOnline) await waitOnlineScreen(client);
  return client;
}

export async function waitOnlineScreen(client) {
  const m = await waitForOutput(client.child, 'out',
    /Online[\s\S]*http:\/\/([a-z0-9-]+)\.localhost:8080/, 15, "the client's status screen");
  client.subdomain = m[1];
}

// The client's request rows without colour sequences, as { method, path, status, colour }.
export function rows(client) {
  const out = client.child.output.out;
  const table = out.slice(out.indexOf('HTTP Requests:'));
  const result = [];
  for (const line of table.split('\n').slice(2)) {
    const m = line.match(/^\x1b\[32m(\S*) *\x1b\[0m (\S*) *(\x1b\[[0-9;]*m)(.*)\x1b\[0m$/);
    if (m) result.push({ method: m[1], path: m[2], colour: m[3], status: m[4] });
  }
  return result;
}

export async function waitForRow(client, method, path, status, seconds = 10) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const row = rows(client).find((r) => r.method === method && r.path === path &&
                                         r.status === status);
    if (row) return row;
    if (Date.now() > deadline) {
      fail(`no row "${method} ${path} ${status}" in ${JSON.stringify(rows(client))}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Python's HTTP server on a folder, through the same script as the curl test unless told another.
export async function startLocalServer(folder, script = './local_server.py') {
  const child = start('local server', 'python3', [new URL(script, import.meta.url).pathname, folder]);
  const m = await waitForOutput(child, 'out', /^port (\d+)$/m, 10, 'the local server');
  return +m[1];
}
