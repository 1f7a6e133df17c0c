// Measures the road of one session, program to program, in the same set-up as the end-to-end test.
//
//   node tests/e2e/bench.mjs latency [SECONDS]            glass to glass, from the X probe's frame
//                                                         counter to the viewer's displayed frame
//   node tests/e2e/bench.mjs cpu [SECONDS] [ROUNDS]       the host program's CPU while it streams
//                                                         a 1920x1080 screen, against ffmpeg's
//                                                         x11grab + libx264 on the same screen,
//                                                         interleaved: a 640x480 window changing
//                                                         ('window'), the whole screen ('full')
//   node tests/e2e/bench.mjs transfer-programs [MIB]      files both ways over "file-transfer"
//   node tests/e2e/bench.mjs sessions [N]                 N viewer sessions in a row, then quiet:
//                                                         what the host program kept
//   node tests/e2e/bench.mjs storm [N]                    N offers from a raw client, then one
//                                                         real viewer
// Prints one line; run through quillbeam-bench (bench/e2e_bench.cpp).
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inPrivateNetwork, sha256, sleep } from './harness.mjs';
import {
  WATCH_PEERS,
  disconnectViewer,
  joinSession,
  settingsFromEnv,
  shareScreen,
  startWorld,
  viewerToStart,
  waitForPicture,
} from './road.mjs';
import { COUNTER_READER, pageClock, percentile } from './viewer_probe.mjs';
import { WebSocketClient } from './ws.mjs';

const [mode, arg, arg2] = process.argv.slice(2);
const MODES = ['latency', 'cpu', 'transfer-programs', 'sessions', 'storm'];

function clockTicks() {
  return 100; // USER_HZ on Linux
}

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks(); // utime, stime
}

const signed = (x) => (x < 0 ? `${x}` : `+${x}`);

// CPU ticks of each of a process's threads, by thread id, with the thread's name.
function threadTicks(pid) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(tid, { name, ticks: Number(f[11]) + Number(f[12]) });
    } catch {} // the thread ended meanwhile
  }
  return out;
}

// The process's CPU over `ms` as % of one core, and the threads that used it, busiest first.
async function idleWindow(pid, ms) {
  const before = threadTicks(pid);
  const cpu0 = cpuSeconds(pid);
  const t0 = Date.now();
  await sleep(ms);
  const cpu = ((cpuSeconds(pid) - cpu0) / ((Date.now() - t0) / 1000)) * 100;
  const busy = [];
  for (const [tid, t] of threadTicks(pid)) {
    const used = t.ticks - (before.get(tid)?.ticks ?? 0);
    if (used > 0) busy.push([`${t.name}#${tid}`, used]);
  }
  busy.sort((a, b) => b[1] - a[1]);
  return { cpu, threads: busy.slice(0, 8).map(([n, u]) => `${n} ${u}`).join(', ') };
}

// What a process holds: open descriptors, threads and resident memory.
function holdings(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number((status.match(/^VmRSS:\s+(\d+) kB/m) || [0, 0])[1]) / 1024;
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: readdirSync(`/proc/${pid}/task`).length,
    rss,
  };
}

// The viewer's video receive counters, through the page's own peer connection.
const INBOUND = `(async () => {
  const p = (window.__qbPeers || []).at(-1);
  if (!p) return null;
  let out = null;
  (await p.getStats()).forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video')
      out = {
        decoded: r.framesDecoded,
        received: r.framesReceived,
        jitterDelay: r.jitterBufferDelay,
        jitterEmitted: r.jitterBufferEmittedCount,
      };
  });
  return out;
})()`;

// For a comparison run (QB_BENCH_VIEWER_DELAY_DEFAULT set): the viewer's page cannot lower its
// receiver's playout delay, so the engine's default holds.
const KEEP_PLAYOUT_DELAY = `(() => {
  for (const name of ['jitterBufferTarget', 'playoutDelayHint'])
    if (name in RTCRtpReceiver.prototype)
      Object.defineProperty(RTCRtpReceiver.prototype, name, { configurable: true, get: () => null, set: () => {} });
  return true;
})()`;

async function streaming(world, seconds) {
  const { host, viewer } = world;
  const log = join(world.dir, 'counter.log');
  const id = await shareScreen(host);
  const probe = await world.probe(host.display, ['counter', log, '24']);
  await viewer.page.eval(WATCH_PEERS);
  if (process.env.QB_BENCH_VIEWER_DELAY_DEFAULT) await viewer.page.eval(KEEP_PLAYOUT_DELAY);
  await joinSession(world, id, []);
  await waitForPicture(viewer, { limitMs: 30_000 });
  if (!(await viewer.page.eval(COUNTER_READER))) throw new Error('no requestVideoFrameCallback in the viewer');
  await sleep(3000); // past the first key frames and the jitter buffer's start
  const clock0 = await pageClock(viewer.page);
  await viewer.page.eval('window.__qbFrames = []; window.__qbFrameCount = 0; window.__qbBadFrames = 0; true');
  const stats0 = await viewer.page.eval(INBOUND);
  const cpu0 = cpuSeconds(host.pid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const cpu1 = cpuSeconds(host.pid);
  const t1 = Date.now();
  const stats1 = await viewer.page.eval(INBOUND);
  const seen = await viewer.page.eval('({ frames: window.__qbFrames, count: window.__qbFrameCount, bad: window.__qbBadFrames })');
  const clock1 = await pageClock(viewer.page);
  await probe.kill();
  const drawn = new Map();
  for (const line of readFileSync(log, 'utf8').split('\n')) {
    const [v, t] = line.split(' ');
    if (t) drawn.set(Number(v), Number(t));
  }
  const offset = clock0.offset;
  const sorted = (v) => v.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  const matched = seen.frames.filter(([v]) => drawn.has(v));
  // Glass to glass: from the probe's stamp before drawing to the time the viewer's compositor
  // expects to show the frame; the stages between show where the time goes.
  const at = (t) => (t === null || t === undefined ? NaN : t + offset);
  const stages = {
    glass: sorted(matched.map(([v, , , display]) => at(display) - drawn.get(v))),
    toReceive: sorted(matched.map(([v, received]) => at(received) - drawn.get(v))),
    receiveToPresent: sorted(matched.map(([, received, presented]) => presented - (received ?? NaN))),
    presentToDisplay: sorted(matched.map(([, , presented, display]) => display - presented)),
    processing: sorted(matched.map(([, , , , processing]) => processing ?? NaN)),
    // What is left between the last packet and the decoded frame's hand-over once decoding is
    // taken out: the wait in the jitter buffer (and the decoder's queue).
    held: sorted(matched.map(([, received, presented, , processing]) => Math.max(0, presented - (received ?? NaN) - (processing ?? NaN)))),
  };
  const span = (t1 - t0) / 1000;
  // The engine's own figure: in a zero playout delay it goes on adding its target delay, which
  // frames then do not wait, so it is printed beside ours only.
  const engineJitter =
    stats1 && stats0 && stats1.jitterEmitted > stats0.jitterEmitted
      ? ((stats1.jitterDelay - stats0.jitterDelay) / (stats1.jitterEmitted - stats0.jitterEmitted)) * 1000
      : NaN;
  return {
    span,
    stages,
    clock: { roundTrip: Math.max(clock0.roundTrip, clock1.roundTrip), drift: clock1.offset - clock0.offset },
    engineJitter,
    fps: matched.length / span,
    cpu: ((cpu1 - cpu0) / span) * 100,
    bad: seen.bad,
    callbacks: seen.count,
    decoded: stats1 && stats0 ? stats1.decoded - stats0.decoded : NaN,
    received: stats1 && stats0 ? stats1.received - stats0.received : NaN,
  };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `${Math.min(...v).toFixed(2)}/${median(v).toFixed(2)}/${Math.max(...v).toFixed(2)}`;

// The anchor: what a user would run instead to grab and encode the same screen on one thread, at
// the host's rate under a VBV of half a second, in the host's profile.
function ffmpegArgs(display) {
  return [
    '-hide_banner', '-nostats', '-loglevel', 'error', '-progress', 'pipe:1',
    '-f', 'x11grab', '-framerate', '30', '-video_size', '1920x1080', '-i', display,
    '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-b:v', '2.5M',
    '-maxrate', '2.5M', '-bufsize', '1.25M', '-profile:v', 'baseline', '-threads', '1',
    '-f', 'null', '-',
  ];
}

// The PSNR of both sides on this screen: a few seconds of it recorded as NV12, then encoded by
// the host's encoder and by the anchor's settings, each decoded and compared with the recording
// (quillbeam-bench quality). The running host's own stream cannot be compared with its source.
async function screenQuality(world, display, seconds) {
  const file = join(world.dir, 'screen.nv12');
  const rec = world.start('ffmpeg record', 'ffmpeg', [
    '-hide_banner', '-nostats', '-loglevel', 'error', '-y',
    '-f', 'x11grab', '-framerate', '30', '-video_size', '1920x1080', '-i', display,
    '-frames:v', String(seconds * 30), '-pix_fmt', 'nv12', '-f', 'rawvideo', file,
  ], { env: { DISPLAY: display } });
  await new Promise((resolve) => (rec.exited !== null ? resolve() : rec.proc.once('exit', resolve)));
  const q = world.start('quality', join(world.binaryDir, 'quillbeam-bench'), ['quality', '--nv12', file]);
  const [line] = await q.waitLine(/^quality: screen .*/, { limitMs: 120_000 });
  await new Promise((resolve) => (q.exited !== null ? resolve() : q.proc.once('exit', resolve)));
  rmSync(file, { force: true });
  const m = /ours ([\d.]+) dB .* anchor ([\d.]+) dB/.exec(line);
  return m ? { ours: Number(m[1]), anchor: Number(m[2]), line } : { ours: NaN, anchor: NaN, line };
}

// The last frame count ffmpeg's progress report gave.
function ffmpegFrames(child) {
  for (let i = child.lines.length - 1; i >= 0; i--) {
    const m = /^frame=(\d+)/.exec(child.lines[i]);
    if (m) return Number(m[1]);
  }
  return 0;
}

async function ffmpegPhase(world, display, seconds, round) {
  const ff = world.start(`ffmpeg ${round}`, 'ffmpeg', ffmpegArgs(display), { env: { DISPLAY: display } });
  for (const end = Date.now() + 15_000; ffmpegFrames(ff) < 30; ) {
    if (ff.exited !== null || Date.now() > end) throw new Error('ffmpeg did not start grabbing');
    await sleep(100);
  }
  const cpu0 = cpuSeconds(ff.proc.pid);
  const f0 = ffmpegFrames(ff);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const cpu1 = cpuSeconds(ff.proc.pid);
  const f1 = ffmpegFrames(ff);
  const span = (Date.now() - t0) / 1000;
  await ff.kill();
  return { cpu: ((cpu1 - cpu0) / span) * 100, fps: (f1 - f0) / span };
}

async function hostPhase(world, seconds) {
  const { host, viewer } = world;
  const s0 = await viewer.page.eval(INBOUND);
  const cpu0 = cpuSeconds(host.pid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const cpu1 = cpuSeconds(host.pid);
  const span = (Date.now() - t0) / 1000;
  const s1 = await viewer.page.eval(INBOUND);
  return { cpu: ((cpu1 - cpu0) / span) * 100, fps: s1 && s0 ? (s1.received - s0.received) / span : NaN };
}

// Host and anchor take turns on the same screen, round after round, so the machine's load falls
// on both alike; the ratio is taken per round, of the CPU each spends per frame.
async function cpuAgainstAnchor(world, seconds, rounds) {
  const { host, viewer } = world;
  const id = await shareScreen(host);
  await viewer.page.eval(WATCH_PEERS);
  const out = [];
  let joined = false;
  for (const [workload, probeArgs] of [
    ['window', ['window']],
    ['full', ['counter', join(world.dir, 'counter.log'), '24']],
  ]) {
    const probe = await world.probe(host.display, probeArgs);
    if (!joined) {
      await joinSession(world, id, []);
      await waitForPicture(viewer, { limitMs: 30_000 });
      joined = true;
    }
    await sleep(3000); // past the first key frames and the new picture's start
    const ours = [], theirs = [], ratios = [], plain = [];
    for (let r = 0; r < rounds; r++) {
      const h = await hostPhase(world, seconds);
      const f = await ffmpegPhase(world, host.display, seconds, r);
      ours.push(h);
      theirs.push(f);
      // CPU per frame delivered: on a loaded machine either side may fall short of 30 frames/s,
      // and one that falls shorter does less work. At equal rates this is the ratio of the CPU.
      ratios.push(h.cpu / h.fps / (f.cpu / f.fps));
      plain.push(h.cpu / f.cpu);
    }
    const quality = await screenQuality(world, host.display, 3);
    await probe.kill();
    const hc = ours.map((x) => x.cpu), fc = theirs.map((x) => x.cpu);
    console.error(
      `(${workload}, ${rounds} rounds of ${seconds} s, min/median/max: host ${spread(hc)}%, ffmpeg ${spread(fc)}%, ratio per frame ${spread(ratios)}, ratio of CPU alone ${spread(plain)})`,
    );
    console.error(`(${workload}, 3 s recorded: ${quality.line})`);
    out.push(
      `cpu: ${workload} host ${median(hc).toFixed(0)}% of one core at ${median(ours.map((x) => x.fps)).toFixed(1)} frames/s; ` +
        `ffmpeg anchor ${median(fc).toFixed(0)}% at ${median(theirs.map((x) => x.fps)).toFixed(1)} frames/s; ratio ${median(ratios).toFixed(2)}; ` +
        `PSNR-Y ours ${quality.ours.toFixed(2)} dB, anchor ${quality.anchor.toFixed(2)} dB`,
    );
  }
  return out.join('\n');
}

// Both directions program to program: the viewer's "Send File" (its file input) into the host's
// Downloads folder, and the host's send_file_to_client into the viewer's browser download.
async function transfer(world, mib) {
  const { host, viewer } = world;
  const id = await shareScreen(host);
  await viewer.page.eval(WATCH_PEERS);
  await joinSession(world, id, []);
  await host.child.waitLine('New File Transfer DataChannel opened!', { limitMs: 30_000 });
  const size = mib * 1024 * 1024;
  const rate = (seconds) => (size / 1e6 / seconds).toFixed(1);

  const down = join(world.dir, 'down.bin');
  writeFileSync(down, randomBytes(size));
  const target = join(viewer.downloads, 'down.bin');
  const t1 = Date.now();
  const answer = await host.page.eval(
    `window.__QB_SHELL__.invoke('send_file_to_client', { path: ${JSON.stringify(down)} }).then((v) => ({ ok: v }), (e) => ({ err: String(e) }))`,
    300_000,
  );
  if (!answer || answer.err) throw new Error(`send_file_to_client: ${answer && answer.err}`);
  const sentSeconds = (Date.now() - t1) / 1000;
  const end = Date.now() + 60_000;
  while (!(existsSync(target) && statSync(target).size === size) && Date.now() < end) await sleep(20);
  let toViewer;
  if (existsSync(target) && statSync(target).size === size) {
    const ok = sha256(target) === sha256(down);
    toViewer = `host->viewer ${rate((Date.now() - t1) / 1000)} MB/s${ok ? '' : ' (the copy differs!)'}`;
  } else {
    toViewer = `host->viewer ${rate(sentSeconds)} MB/s sent (the viewer saved no download)`;
  }

  const up = join(world.dir, 'up.bin');
  writeFileSync(up, randomBytes(size));
  const mark = host.child.lines.length;
  const input = await viewer.page.send('Runtime.evaluate', { expression: `document.querySelector('input[type=file]')` });
  const t0 = Date.now();
  await viewer.page.send('DOM.setFileInputFiles', { files: [up], objectId: input.result.objectId });
  await host.child.waitLine('File transfer completed!', { from: mark, limitMs: 300_000 });
  const upOk = sha256(join(host.downloads, 'up.bin')) === sha256(up);
  const toHost = `viewer->host ${rate((Date.now() - t0) / 1000)} MB/s${upOk ? '' : ' (the copy differs!)'}`;
  return `transfer-programs: ${toViewer}, ${toHost} (${mib} MiB each way)`;
}

// Sessions one after another from the same viewer program: connect, a picture, 2 s of video,
// "Disconnect". Counted from after the first session, to after the last one and 5 s of quiet.
async function sessions(world, count) {
  const { host, viewer } = world;
  const id = await shareScreen(host);
  // The anchor: the same host, sharing, before any viewer came, its screen drawn on and left as
  // it will be at the end.
  const first = await world.probe(host.display, ['counter', join(world.dir, 'counter0.log'), '24']);
  await sleep(2000);
  await first.kill();
  const anchor = await idleWindow(host.pid, 5000);
  const probe = await world.probe(host.display, ['counter', join(world.dir, 'counter.log'), '24']);
  await viewer.page.eval(WATCH_PEERS);
  let base = null;
  let mark = host.child.lines.length;
  const gone = [];
  for (let i = 0; i < count; i++) {
    await joinSession(world, id);
    await waitForPicture(viewer, { limitMs: 30_000 });
    await sleep(2000);
    const left = Date.now();
    await disconnectViewer(viewer);
    // Each session must end on the host, and the quiet below starts once the last one has.
    await host.child.waitLine('Viewer disconnected', { from: mark, limitMs: 30_000 }).catch((e) => {
      throw new Error(`session ${i + 1}: ${e.message}`);
    });
    gone.push(Date.now() - left);
    mark = host.child.lines.length;
    if (i === 0) base = holdings(host.pid);
  }
  await probe.kill();
  const quiet = await idleWindow(host.pid, 5000);
  const idle = quiet.cpu;
  const end = holdings(host.pid);
  console.error(`(after the first session: ${JSON.stringify(base)}; at the end: ${JSON.stringify(end)})`);
  console.error(`(the host saw the viewer gone after ${spread(gone)} ms, min/median/max)`);
  console.error(`(idle cpu before the first viewer ${anchor.cpu.toFixed(1)}%: ${anchor.threads || 'no thread ran'})`);
  console.error(`(idle cpu after the last viewer ${idle.toFixed(1)}%: ${quiet.threads || 'no thread ran'})`);
  return (
    `sessions: ${count} viewers, fds ${signed(end.fds - base.fds)}, threads ${signed(end.threads - base.threads)}, ` +
    `rss ${signed(Number((end.rss - base.rss).toFixed(0)))} MiB, idle cpu ${idle.toFixed(1)}%`
  );
}

// An offer the way the viewer's page makes one, made in the viewer's web view.
const VIEWER_OFFER = `(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.createDataChannel('input-channel');
  pc.createDataChannel('file-transfer');
  pc.addTransceiver('video', { direction: 'recvonly' });
  await pc.setLocalDescription(await pc.createOffer());
  const sdp = pc.localDescription.sdp;
  pc.close();
  return sdp;
})()`;

// Offers as fast as a raw WebSocket client sends them, then one real viewer. Descriptors are
// compared with one live viewer session on either side.
async function storm(world, count) {
  const { host, viewer } = world;
  const id = await shareScreen(host);
  const probe = await world.probe(host.display, ['counter', join(world.dir, 'counter.log'), '24']);
  await viewer.page.eval(WATCH_PEERS);
  await joinSession(world, id);
  await waitForPicture(viewer, { limitMs: 30_000 });
  const base = holdings(host.pid);
  const sdp = await viewer.page.eval(VIEWER_OFFER);
  await disconnectViewer(viewer);
  const url = `ws://${world.signalingHost}/ws/${id}`;
  let raw = null;
  for (const end = Date.now() + 30_000; !raw && Date.now() < end; ) {
    raw = await WebSocketClient.open(url).catch(() => null);
    if (!raw) await sleep(100);
  }
  if (!raw) throw new Error("no place for the raw client on the host's path");
  let answers = 0;
  raw.onmessage = (m) => {
    if (typeof m === 'string' && m.includes('"answer"')) answers++;
  };
  const text = JSON.stringify({ type: 'offer', sdp });
  for (let i = 0; i < count; i++) raw.sendText(text);
  await new Promise((r) => raw.socket.write('', r));
  raw.close();
  // The viewer's place on the path is free again once the relay let the raw client go.
  for (const end = Date.now() + 30_000; Date.now() < end; ) {
    const s = await WebSocketClient.open(url).catch(() => null);
    if (s) {
      s.close();
      break;
    }
    await sleep(100);
  }
  await sleep(500);
  const t0 = Date.now();
  let video = null;
  // A viewer that sees no picture does what a user would: "Disconnect", then "Connect" again.
  while (video === null && host.child.exited === null && Date.now() - t0 < 120_000) {
    const joined = await joinSession(world, id).then(
      () => true,
      (e) => console.error(`(the viewer did not join: ${e.message})`),
    );
    if (joined)
      video = await waitForPicture(viewer, { limitMs: 15_000 }).then(
        () => (Date.now() - t0) / 1000,
        () => null,
      );
    if (video === null) await viewerToStart(viewer);
  }
  await probe.kill();
  const survived = host.child.exited === null && !world.lines('host', 'err').some((l) => l.includes('Too many open files'));
  const after = survived ? holdings(host.pid) : null;
  console.error(`(${answers} answers reached the raw client; ${JSON.stringify(base)} -> ${JSON.stringify(after)})`);
  return (
    `storm: ${count} offers, survived ${survived ? 'yes' : 'no'}, ` +
    `viewer video after ${video === null ? 'never' : video.toFixed(1)} s, fds ${after ? signed(after.fds - base.fds) : 'n/a'}`
  );
}

async function main() {
  if (!MODES.includes(mode)) {
    console.error(`usage: bench.mjs ${MODES.join('|')} [N]`);
    return 2;
  }
  const settings = settingsFromEnv();
  let world;
  let failed = true;
  try {
    world = await startWorld(settings);
    if (mode === 'transfer-programs') {
      console.log(await transfer(world, Number(arg) || 64));
    } else if (mode === 'sessions') {
      console.log(await sessions(world, Number(arg) || 50));
    } else if (mode === 'cpu') {
      console.log(await cpuAgainstAnchor(world, Number(arg) || 10, Number(arg2) || 3));
    } else if (mode === 'storm') {
      console.log(await storm(world, Number(arg) || 300));
    } else {
      const seconds = Number(arg) || 10;
      const r = await streaming(world, seconds);
      const unreadable = r.callbacks > 0 ? (r.bad / r.callbacks) * 100 : 100;
      const p = (v, q) => percentile(v, q).toFixed(1);
      const st = r.stages;
      console.error(
        `(${r.received} frames received, ${r.decoded} decoded, ${r.callbacks} frame callbacks, ${st.glass.length} counter values matched, ${r.bad} unreadable; host CPU ${r.cpu.toFixed(0)}%; ` +
          `p50/p95 ms: probe to receive ${p(st.toReceive, 50)}/${p(st.toReceive, 95)}, receive to presentation ${p(st.receiveToPresent, 50)}/${p(st.receiveToPresent, 95)}, ` +
          `presentation to display ${p(st.presentToDisplay, 50)}/${p(st.presentToDisplay, 95)}, decode ${p(st.processing, 50)}/${p(st.processing, 95)}, ` +
          `jitter buffer ${p(st.held, 50)}/${p(st.held, 95)} (the engine's stat ${r.engineJitter.toFixed(1)}); ` +
          `clock round trip <= ${r.clock.roundTrip.toFixed(2)} ms, drift ${r.clock.drift.toFixed(2)} ms)`,
      );
      if (st.glass.length === 0) throw new Error(`no counter value decoded (${r.bad} unreadable frames)`);
      console.log(
        `latency: p50 ${percentile(st.glass, 50).toFixed(0)} ms, p95 ${percentile(st.glass, 95).toFixed(0)} ms, ` +
          `jitter buffer ${percentile(st.held, 50).toFixed(0)} ms, unreadable ${unreadable.toFixed(1)}%, frames ${r.fps.toFixed(1)}/s over ${r.span.toFixed(0)} s`,
      );
      // Too many frames that did not read would leave the figures to the ones that happened to.
      if (unreadable > 10) {
        console.error(`(the run fails: ${unreadable.toFixed(1)}% of the frames were unreadable, above 10%)`);
        return 1; // the finally below still stops the world
      }
    }
    failed = false;
  } catch (e) {
    console.log(`${mode}: failed: ${e.message}`);
  } finally {
    if (world) await world.stop({ failed });
  }
  return failed ? 1 : 0;
}

await inPrivateNetwork(async () => process.exit(await main()), { limitMs: 600_000 });
