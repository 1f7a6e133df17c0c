// The world of one end-to-end run: a private network namespace (lo and a veth pair, nothing routed
// outside), the relay on the build's signaling address, one Xvfb per program, the host and viewer
// programs with their web views open to DevTools, and the X probe on the host's display.
//
// Every child runs in the process group of the namespace's first process; the outer process kills
// that whole group when the run ends or its hard time limit strikes, so nothing is left behind.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Page } from './cdp.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const NETNS_MARK = 'QB_E2E_IN_NETNS';

// Runs `main` inside a new network and mount namespace. Outside: starts the inner run, enforces
// the hard limit and sweeps the process group; exits with the inner run's code.
export async function inPrivateNetwork(main, { limitMs }) {
  if (process.env[NETNS_MARK]) {
    process.exitCode = await main();
    return;
  }
  if (process.getuid() !== 0) {
    console.log('SKIP: the end-to-end run needs root for its private network namespace');
    process.exit(77);
  }
  const scratch = mkdtempSync(join(tmpdir(), 'qb-e2e-ns-'));
  // Name lookups inside fail at once on loopback instead of heading for an outside resolver.
  writeFileSync(join(scratch, 'resolv.conf'), 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n');
  const setup = [
    'ip link set lo up',
    'ip link add qb0 type veth peer name qb1',
    'ip addr add 10.213.0.1/24 dev qb0',
    'ip addr add 10.213.0.2/24 dev qb1',
    'ip link set qb0 up',
    'ip link set qb1 up',
    `mount --bind ${scratch}/resolv.conf /etc/resolv.conf`,
    'exec "$0" "$@"',
  ].join(' && ');
  const child = spawn(
    'unshare',
    ['-n', '-m', '--propagation', 'private', '--', 'sh', '-c', setup, process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', detached: true, env: { ...process.env, [NETNS_MARK]: '1', QB_E2E_SCRATCH: scratch } },
  );
  const sweep = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {}
  };
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    console.log(`FAIL: hard time limit of ${limitMs / 1000} s reached; stopping everything`);
    sweep('SIGTERM');
    setTimeout(() => sweep('SIGKILL'), 5000).unref();
  }, limitMs);
  for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => sweep('SIGKILL'));
  const code = await new Promise((resolve) => child.on('exit', (c, s) => resolve(c ?? (s ? 1 : 0))));
  clearTimeout(timer);
  sweep('SIGKILL');
  // The run's own folder lies inside, so a run stopped by the limit leaves nothing behind either.
  if (!process.env.QB_E2E_KEEP) rmSync(scratch, { recursive: true, force: true });
  process.exit(timedOut ? 1 : code);
}

export function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

// A started child with its output kept line by line.
class Child {
  constructor(name, proc, logFile) {
    this.name = name;
    this.proc = proc;
    this.lines = [];
    this.errLines = [];
    this.exited = null;
    this.waiters = [];
    const take = (stream, tag) => {
      if (!stream) return;
      createInterface({ input: stream }).on('line', (line) => {
        if (tag === 'out') this.lines.push(line);
        else this.errLines.push(line);
        appendFileSync(logFile, `[${this.name} ${tag}] ${line}\n`);
        for (const w of [...this.waiters]) w();
      });
    };
    take(proc.stdout, 'out');
    take(proc.stderr, 'err');
    proc.on('exit', (code, signal) => {
      this.exited = { code, signal };
      appendFileSync(logFile, `[${this.name}] exited code=${code} signal=${signal}\n`);
      for (const w of [...this.waiters]) w();
    });
  }

  // Lines of standard output since `from` (an index into lines).
  has(pattern, from = 0) {
    return this.lines.slice(from).some((l) => (pattern instanceof RegExp ? pattern.test(l) : l === pattern));
  }

  count(pattern, from = 0) {
    return this.lines.slice(from).filter((l) => (pattern instanceof RegExp ? pattern.test(l) : l === pattern)).length;
  }

  // Waits until a line of standard output matches; gives the match.
  waitLine(pattern, { limitMs = 15_000, from = 0 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = this.lines
          .slice(from)
          .find((l) => (pattern instanceof RegExp ? pattern.test(l) : l === pattern));
        if (line !== undefined) {
          done();
          resolve(pattern instanceof RegExp ? line.match(pattern) : line);
        } else if (this.exited) {
          done();
          reject(new Error(`${this.name} exited (${JSON.stringify(this.exited)}) before "${pattern}"`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`${this.name}: no line "${pattern}" within ${limitMs} ms`));
      }, limitMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }

  kill() {
    if (this.exited) return Promise.resolve();
    return new Promise((resolve) => {
      const t = setTimeout(() => this.proc.kill('SIGKILL'), 3000);
      this.proc.once('exit', () => {
        clearTimeout(t);
        resolve();
      });
      this.proc.kill('SIGTERM');
    });
  }
}

export class World {
  constructor({ binaryDir, signalingHost, keepLog }) {
    this.binaryDir = binaryDir;
    this.signalingHost = signalingHost;
    this.dir = mkdtempSync(join(process.env.QB_E2E_SCRATCH || tmpdir(), 'qb-e2e-'));
    this.logFile = join(this.dir, 'run.log');
    this.keepLog = keepLog;
    this.children = [];
  }

  // Standard output ('out') or error ('err') lines of the child named so.
  lines(name, tag = 'out') {
    const c = this.children.find((x) => x.name === name);
    return c ? (tag === 'out' ? c.lines : c.errLines) : [];
  }

  log(text) {
    appendFileSync(this.logFile, `[e2e] ${text}\n`);
  }

  start(name, command, args, { env = {}, extraFds = 0 } = {}) {
    const stdio = ['ignore', 'pipe', 'pipe'];
    for (let i = 0; i < extraFds; i++) stdio.push('pipe');
    const proc = spawn(command, args, { stdio, env: { ...process.env, ...env } });
    const child = new Child(name, proc, this.logFile);
    proc.on('error', (e) => {
      child.exited = { error: e.message };
      appendFileSync(this.logFile, `[${name}] failed to start: ${e.message}\n`);
    });
    this.children.push(child);
    return child;
  }

  async xvfb(name) {
    const x = this.start(
      name,
      'Xvfb',
      ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset',
        '+extension', 'XTEST', '+extension', 'DAMAGE'],
      { extraFds: 1 },
    );
    const display = await new Promise((resolve, reject) => {
      let text = '';
      const t = setTimeout(() => reject(new Error(`${name}: Xvfb gave no display`)), 15_000);
      x.proc.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) {
          clearTimeout(t);
          resolve(':' + text.trim());
        }
      });
      x.proc.on('exit', () => reject(new Error(`${name}: Xvfb exited`)));
    });
    this.log(`${name} on ${display}`);
    return display;
  }

  async relay() {
    const r = this.start('relay', join(this.binaryDir, 'quillbeam-relay'), ['--listen', this.signalingHost]);
    await r.waitLine(/listening on/);
    return r;
  }

  // One program: its own display, home, Downloads folder and DevTools port.
  async program(name, display, port) {
    const home = join(this.dir, name);
    const downloads = join(home, 'Downloads');
    mkdirSync(downloads, { recursive: true });
    mkdirSync(join(home, 'runtime'), { recursive: true, mode: 0o700 });
    const env = {
      DISPLAY: display,
      HOME: home,
      XDG_DOWNLOAD_DIR: downloads,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_RUNTIME_DIR: join(home, 'runtime'),
      QT_QPA_PLATFORM: 'xcb',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: [
        '--disable-gpu',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
        '--autoplay-policy=no-user-gesture-required',
        ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      ].join(' '),
      ...(process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
    };
    const child = this.start(name, join(this.binaryDir, 'quillbeam'), [], { env });
    const page = await Page.attach(port, { name: name + ' page', limitMs: 60_000 });
    return { child, page, home, downloads, display, pid: child.proc.pid };
  }

  // The X probe on a display; waits for its ready line.
  async probe(display, args, ready = /ready/) {
    const p = this.start('xprobe ' + args[0], join(this.binaryDir, 'qb-e2e-xprobe'), args, {
      env: { DISPLAY: display },
    });
    await p.waitLine(ready);
    return p;
  }

  // A one-shot X probe query (pointer, keys, close TITLE).
  query(display, what, ...args) {
    return new Promise((resolve, reject) => {
      const p = spawn(join(this.binaryDir, 'qb-e2e-xprobe'), [what, ...args], {
        env: { ...process.env, DISPLAY: display },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      let out = '';
      p.stdout.on('data', (d) => (out += d));
      const t = setTimeout(() => p.kill('SIGKILL'), 5000);
      p.on('exit', (code) => {
        clearTimeout(t);
        if (code === 0) resolve(out.trim());
        else reject(new Error(`xprobe ${what} failed (${code})`));
      });
    });
  }

  async stop({ failed }) {
    await Promise.all(this.children.map((c) => c.kill()));
    if (failed || this.keepLog) {
      console.log(`--- log of the run (${this.logFile}) ---`);
      const text = readFileSync(this.logFile, 'utf8');
      const lines = text.split('\n');
      console.log(lines.length > 400 ? lines.slice(-400).join('\n') : text);
    }
    if (!this.keepLog) rmSync(this.dir, { recursive: true, force: true });
  }
}
