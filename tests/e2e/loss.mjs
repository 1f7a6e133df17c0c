// The picture over a link that loses packets: the host program streams its changing screen to a
// Chromium viewer while nftables drops a share of every UDP packet in the private namespace; in
// the same run, interleaved with it, one Chromium peer connection streams a canvas of the same
// content to another as H.264 at 2.5 Mbit/s (NACK and RTX on, as Chromium has them by default).
//
//   node tests/e2e/loss.mjs [SECONDS] [RATES]   SECONDS per side and rate (45); RATES in %, comma
//                                               separated (0,0.5,1,2,5)
// Prints one line per rate; run through quillbeam-bench loss (bench/e2e_bench.cpp).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Page } from './cdp.mjs';
import { World, inPrivateNetwork, sleep } from './harness.mjs';
import { HOST_PORT, settingsFromEnv, shareScreen } from './road.mjs';
import { ANCHOR } from './loss_anchor.mjs';
import { COUNTER_READER, monotonicMs, pageClock, percentile } from './viewer_probe.mjs';

const VIEWER_PORT = 9303;
const [secondsArg, ratesArg] = process.argv.slice(2);
const SECONDS = Number(secondsArg) || 45;
const RATES = (ratesArg || '0,0.5,1,2,5').split(',').map(Number);
const SETTLE_MS = 3000; // after the loss changes and the picture starts, before measuring

// Drops `percent` % of the UDP packets of the namespace, both ways: each one passes the output
// hook once, whichever peer sends it.
function setLoss(percent) {
  const nft = (...args) => execFileSync('nft', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    nft('delete', 'table', 'inet', 'qbloss');
  } catch {} // none yet
  nft('add', 'table', 'inet', 'qbloss');
  nft('add', 'chain', 'inet', 'qbloss', 'out', '{ type filter hook output priority 0; }');
  nft('add', 'rule', 'inet', 'qbloss', 'out', 'meta', 'l4proto', 'udp', 'counter');
  const perTenThousand = Math.round(percent * 100);
  if (perTenThousand > 0)
    nft('add', 'rule', 'inet', 'qbloss', 'out', 'meta', 'l4proto', 'udp', 'numgen', 'random', 'mod', '10000',
      '<', String(perTenThousand), 'counter', 'drop');
}

// Packets the rule saw and dropped since it was set.
function lossCounters() {
  const text = execFileSync('nft', ['list', 'table', 'inet', 'qbloss'], { encoding: 'utf8' });
  const counts = [...text.matchAll(/counter packets (\d+)/g)].map((m) => Number(m[1]));
  return { seen: counts[0] || 0, dropped: counts[1] || 0 };
}

// The receive counters of one peer connection's video.
const inbound = (pc) => `(async () => {
  let out = null;
  (await ${pc}.getStats()).forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video')
      out = { decoded: r.framesDecoded || 0, freezes: r.freezeCount || 0, frozen: r.totalFreezesDuration || 0,
        nacks: r.nackCount || 0, plis: r.pliCount || 0, rtx: r.retransmittedPacketsReceived || 0,
        lost: r.packetsLost || 0, packets: r.packetsReceived || 0, width: r.frameWidth || 0 };
  });
  return out;
})()`;

const rate = (s0, s1, span) => ({
  fps: (s1.decoded - s0.decoded) / span,
  frozen: ((s1.frozen - s0.frozen) / span) * 100,
  nacks: s1.nacks - s0.nacks,
  rtx: s1.rtx - s0.rtx,
  plis: s1.plis - s0.plis,
  lost: s1.lost - s0.lost,
  packets: s1.packets - s0.packets,
});

// Ours: the host's screen changes only while the probe draws; the viewer reads the counter of
// each new frame, and the picture's age is the time from the probe's stamp to the frame's hand-over
// for composition (a headless browser's expected display time says little).
async function oursPhase(world, page, round) {
  const log = join(world.dir, `counter-${round}.log`);
  const probe = await world.probe(world.host.display, ['counter', log, '24']);
  await sleep(SETTLE_MS);
  const clock = await pageClock(page);
  await page.eval('window.__qbFrames = []; window.__qbFrameCount = 0; window.__qbBadFrames = 0; true');
  const s0 = await page.eval(inbound('viewer.pc'));
  const c0 = lossCounters();
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const s1 = await page.eval(inbound('viewer.pc'));
  const span = (Date.now() - t0) / 1000;
  const c1 = lossCounters();
  const seen = await page.eval('({ frames: window.__qbFrames, bad: window.__qbBadFrames, count: window.__qbFrameCount })');
  await probe.kill();
  const drawn = new Map();
  for (const line of readFileSync(log, 'utf8').split('\n')) {
    const [v, t] = line.split(' ');
    if (t) drawn.set(Number(v), Number(t));
  }
  // A 16-bit counter at 60 a second comes round after 18 minutes, far beyond one phase.
  const ages = seen.frames
    .filter(([v]) => drawn.has(v))
    .map(([v, , presented]) => presented + clock.offset - drawn.get(v))
    .filter(Number.isFinite)
    .sort((x, y) => x - y);
  return { ...rate(s0, s1, span), ages, bad: seen.bad, callbacks: seen.count, dropped: c1.dropped - c0.dropped, seen: c1.seen - c0.seen, roundTrip: clock.roundTrip };
}

async function anchorPhase(page) {
  await page.eval('anchor.start()');
  await sleep(SETTLE_MS);
  const s0 = await page.eval(inbound('anchor.b'));
  const c0 = lossCounters();
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const s1 = await page.eval(inbound('anchor.b'));
  const span = (Date.now() - t0) / 1000;
  const c1 = lossCounters();
  await page.eval('anchor.stop()');
  return { ...rate(s0, s1, span), width: s1.width, dropped: c1.dropped - c0.dropped, seen: c1.seen - c0.seen };
}

async function viewerBrowser(world) {
  const profile = join(world.dir, 'chromium');
  world.start('chromium', '/usr/bin/chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
    '--no-first-run', '--no-default-browser-check', '--disable-extensions', '--disable-component-update',
    '--disable-sync', '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    `--remote-debugging-port=${VIEWER_PORT}`, `--user-data-dir=${profile}`,
    `file://${join(dirname(fileURLToPath(import.meta.url)), 'loss_viewer.html')}`,
  ]);
  return Page.attach(VIEWER_PORT, { name: 'viewer page', limitMs: 60_000 });
}

const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');

async function main() {
  const world = new World(settingsFromEnv());
  let failed = true;
  try {
    // Chromium gathers only on the interface of the default route; qb0 ends inside the namespace.
    execFileSync('ip', ['route', 'add', 'default', 'dev', 'qb0']);
    setLoss(0);
    await world.relay();
    const display = await world.xvfb('xvfb host');
    world.host = await world.program('host', display, HOST_PORT);
    const page = await viewerBrowser(world);
    const id = await shareScreen(world.host);
    // The first picture, then the probe's counter reader on the viewer's video.
    const probe = await world.probe(display, ['counter', join(world.dir, 'counter-start.log'), '24']);
    await page.eval(`viewer.connect('ws://${world.signalingHost}/ws/${id}')`);
    await page.waitFor('!!(viewer.video && viewer.video.videoWidth > 0)', { limitMs: 30_000, what: "the host's picture in the viewer" });
    await probe.kill();
    await page.eval(`viewer.video.classList.add('stream-video'), true`);
    if (!(await page.eval(COUNTER_READER))) throw new Error('no requestVideoFrameCallback in the viewer');
    const anchorSize = await page.eval(ANCHOR, 60_000);
    console.error(`(our answer: ${await page.eval(`(viewer.pc.remoteDescription.sdp.match(/a=rtpmap:\\d+ [^\\r\\n]+/g) || []).join(' ')`)}; ` +
      `anchor ${anchorSize.width}x${anchorSize.height}: ${await page.eval('anchor.codec()')})`);
    for (const [round, percent] of RATES.entries()) {
      setLoss(percent);
      const ours = await oursPhase(world, page, round);
      const anchor = await anchorPhase(page);
      const p = (q) => fmt(percentile(ours.ages, q), 0);
      console.error(
        `(${percent} %: ours ${ours.packets} packets, ${ours.lost} lost, ${ours.nacks} NACKs, ${ours.rtx} retransmitted, ${ours.plis} PLIs, ` +
          `${ours.ages.length} counter values of ${ours.callbacks} frames (${ours.bad} unreadable, clock round trip ${fmt(ours.roundTrip)} ms), the rule dropped ${ours.dropped} of ${ours.seen}; ` +
          `anchor ${anchor.width} wide, ${anchor.packets} packets, ${anchor.lost} lost, ${anchor.nacks} NACKs, ${anchor.rtx} retransmitted, ${anchor.plis} PLIs, ` +
          `the rule dropped ${anchor.dropped} of ${anchor.seen})`,
      );
      console.log(
        `loss: ${percent} % ours ${fmt(ours.fps)} fps, frozen ${fmt(ours.frozen)} %, delay p50 ${p(50)} ms p95 ${p(95)} ms; ` +
          `anchor ${fmt(anchor.fps)} fps, frozen ${fmt(anchor.frozen)} %`,
      );
    }
    failed = false;
  } catch (e) {
    console.log(`loss: failed: ${e.message}`);
  } finally {
    await world.stop({ failed });
  }
  return failed ? 1 : 0;
}

await inPrivateNetwork(async () => process.exit(await main()), { limitMs: (RATES.length * 2 * (SECONDS + 10) + 120) * 1000 });
