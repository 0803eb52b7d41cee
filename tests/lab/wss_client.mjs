// A WebSocket visitor in the lab's HTTPS case, trusting the lab's CA, the domain resolved to the
// gateway host (LAB_GATEWAY_ADDRESS).
//   node wss_client.mjs echo <url> <ca file>          text and a 2 MiB binary message come back
//   node wss_client.mjs hold <url> <ca file> <stop>   a message every 100 ms, each echoed, until
//                                                     the file <stop> exists; prints "held N"
// Exit 0 when every echo came back unchanged, 1 with a message otherwise.
import { createRequire } from 'node:module';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { once } from 'node:events';

const require = createRequire(new URL('../e2e/package.json', import.meta.url));
const { WebSocket } = require('ws');
const [mode, url, caFile, stopFile] = process.argv.slice(2);
const address = process.env.LAB_GATEWAY_ADDRESS;
const lookup = (host, options, callback) => options.all
  ? callback(null, [{ address, family: 4 }])
  : callback(null, address, 4);
const fail = (message) => { console.error(`FAIL: ${message}`); process.exit(1); };
setTimeout(() => fail('took longer than 120 s'), 120000);

const socket = new WebSocket(url, { lookup, ca: readFileSync(caFile), maxPayload: 8 << 20 });
socket.on('error', (e) => fail(`websocket: ${e.message}`));
await once(socket, 'open');
const next = () => new Promise((resolve) => socket.once('message', (d, b) => resolve([d, b])));
const sha = (b) => createHash('sha256').update(b).digest('hex');

if (mode === 'echo') {
  for (let i = 0; i < 20; i++) {
    socket.send(`message ${i}`);
    const [data] = await next();
    if (data.toString() !== `message ${i}`) fail(`echo ${i}: ${data}`);
  }
  const blob = randomBytes(2 * 1024 * 1024);
  socket.send(blob);
  const [data, isBinary] = await next();
  if (!isBinary || sha(data) !== sha(blob)) fail('the binary message came back changed');
  console.log('echoed 20 texts and 2 MiB');
} else if (mode === 'hold') {
  let held = 0;
  while (!existsSync(stopFile)) {
    socket.send(`tick ${held}`);
    const [data] = await next();
    if (data.toString() !== `tick ${held}`) fail(`tick ${held}: ${data}`);
    held++;
    await new Promise((r) => setTimeout(r, 100));
  }
  console.log(`held ${held}`);
} else {
  fail(`unknown mode ${mode}`);
}
socket.close();
process.exit(0);
