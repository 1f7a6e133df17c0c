// Runs the page's browser tests: headless Debian Chromium against the page served from the embedded
// asset table (qb_asset_server), with the real signaling relay (quillbeam-relay), inside a private
// network namespace so that WebRTC between two pages stays on this machine.
//
//   node tests/ui/run.mjs [--no-relay] [file.test.mjs ...]
// Environment: QB_ASSET_SERVER, QB_RELAY (binaries), QB_SIGNALING_HOST (the page's build setting,
// an IPv4 address and port). The relay listens at exactly that address, so the page under test is
// the one the program serves; with --no-relay nothing listens there.
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const WATCHDOG_MS = 300_000;

function fail(message) {
  console.error('run.mjs: ' + message);
  process.exit(1);
}

for (const name of ['QB_ASSET_SERVER', 'QB_RELAY', 'QB_SIGNALING_HOST']) {
  if (!process.env[name]) fail(`${name} is not set (ctest sets it; see ui/ui.cmake)`);
}

const signaling = /^(\d+\.\d+\.\d+\.\d+):(\d+)$/.exec(process.env.QB_SIGNALING_HOST);
if (!signaling) fail('QB_SIGNALING_HOST must be an IPv4 address and port for the browser tests');

// As root, start again inside a new network namespace: lo (holding the signaling address too) plus
// a veth pair for ICE to use.
if (!process.env.QB_UI_NETNS && process.getuid && process.getuid() === 0) {
  const setup = [
    'ip link set lo up',
    ...(signaling[1].startsWith('127.') ? [] : [`ip addr add ${signaling[1]}/32 dev lo`]),
    'ip link add qb0 type veth peer name qb1',
    'ip addr add 10.213.0.1/24 dev qb0',
    'ip addr add 10.213.0.2/24 dev qb1',
    'ip link set qb0 up',
    'ip link set qb1 up',
    // Without extra permissions Chromium gathers only on the interface of the default route.
    'ip route add default via 10.213.0.2 dev qb0',
    // Name servers become unreachable, so no lookup ever heads for an outside address.
    "for a in $(awk '/^nameserver/ {print $2}' /etc/resolv.conf); do ip route add unreachable $a; done",
    'exec "$0" "$@"',
  ].join(' && ');
  const r = spawnSync('unshare', ['-n', '--', 'sh', '-c', setup, process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, QB_UI_NETNS: '1' },
    timeout: WATCHDOG_MS + 30_000,
  });
  process.exit(r.status ?? 1);
}

// Starts a server binary and waits for its "... listening on HOST:PORT" line.
function startServer(binary, args) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error(`${binary} did not start`)), 15_000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${binary} exited with ${code}`)));
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = / listening on (\S+:\d+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolvePromise({ child, address: m[1] });
      }
    });
  });
}

const children = [];
const stopAll = () => children.forEach((c) => c.kill('SIGKILL'));
process.on('exit', stopAll);
const watchdog = setTimeout(() => {
  console.error('run.mjs: watchdog expired');
  stopAll();
  process.exit(1);
}, WATCHDOG_MS);

try {
  const assets = await startServer(process.env.QB_ASSET_SERVER, ['--listen', '127.0.0.1:0']);
  children.push(assets.child);
  let files = process.argv.slice(2);
  const noRelay = files[0] === '--no-relay';
  if (noRelay) files = files.slice(1);
  if (!noRelay) {
    const relay = await startServer(process.env.QB_RELAY, ['--listen', process.env.QB_SIGNALING_HOST]);
    children.push(relay.child);
  }

  if (files.length === 0) files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
  files = files.map((f) => resolve(here, f));

  const pattern = process.env.QB_UI_TEST_PATTERN;
  const nodeArgs = ['--test', '--test-concurrency=1'];
  if (pattern) nodeArgs.push('--test-name-pattern=' + pattern);
  const tests = spawn(process.execPath, [...nodeArgs, ...files], {
    stdio: 'inherit',
    env: {
      ...process.env,
      QB_UI_BASE_URL: `http://${assets.address}`,
      QB_UI_PRIVATE_NET: process.env.QB_UI_NETNS ? '1' : '',
    },
  });
  children.push(tests);
  const code = await new Promise((r) => tests.on('exit', (c, sig) => r(c ?? (sig ? 1 : 0))));
  clearTimeout(watchdog);
  stopAll();
  process.exit(code);
} catch (err) {
  fail(String(err));
}
