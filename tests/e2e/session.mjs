// The road of one session with nothing stood in: the quillbeam program as host and a second one as
// viewer, the relay between them, each program on its own X display, all inside a private network
// namespace. Both pages are driven over DevTools as their users would drive them; the host's
// desktop side is read by the X probe.
//
//   node tests/e2e/session.mjs      (ctest: e2e_session; environment from tests/e2e/e2e.cmake)
// QB_E2E_KEEP=1 keeps the run's folder and prints its log.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inPrivateNetwork, sha256, sleep } from './harness.mjs';
import {
  WATCH_PEERS,
  disconnectViewer,
  joinSession,
  pictureToClient,
  sample,
  settingsFromEnv,
  shareScreen,
  startWorld,
  videoBox,
  videoStats,
  viewerToStart,
  waitForPicture,
} from './road.mjs';
import { colourClose, gridPoints, rgb } from './viewer_probe.mjs';
import { WebSocketClient } from './ws.mjs';

const LIMIT_MS = 300_000;

const results = [];
function record(status, name, detail = '') {
  results.push({ status, name, detail });
  console.log(`${status}: ${name}${detail ? ' - ' + detail : ''}`);
}

// Runs one check; a thrown error fails it, a returned {skip} skips it.
async function check(name, fn) {
  try {
    const r = await fn();
    if (r && r.skip) record('SKIP', name, r.skip);
    else record('PASS', name, typeof r === 'string' ? r : '');
    return true;
  } catch (e) {
    record('FAIL', name, e.message);
    return false;
  }
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

async function until(fn, { limitMs = 10_000, what = 'a condition', everyMs = 100 } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited ${limitMs} ms for ${what}`);
    await sleep(everyMs);
  }
}

// Runs xdotool on a display; gives its output.
function xdotool(display, args, limitMs = 15_000) {
  return new Promise((resolve, reject) => {
    const p = spawn('xdotool', args, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    const t = setTimeout(() => p.kill('SIGKILL'), limitMs);
    p.on('exit', (code, signal) => {
      clearTimeout(t);
      if (code === 0) resolve(out.trim());
      else reject(new Error(`xdotool ${args.join(' ')}: ${signal ? 'timed out' : err.trim() || 'exit ' + code}`));
    });
  });
}

// Types a path into the window shell's file-open dialog on a display and accepts it.
async function chooseInDialog(world, display, path, title = '^Open$') {
  const ids = await xdotool(display, ['search', '--sync', '--onlyvisible', '--name', title]);
  const win = ids.split('\n')[0];
  world.log(`file dialog window ${win}`);
  await xdotool(display, ['windowfocus', '--sync', win]);
  await sleep(300);
  await xdotool(display, ['type', '--delay', '10', path]);
  await sleep(200);
  await xdotool(display, ['key', 'Return']);
}

// The picture shows the probe's grid: every point within tolerance of its colour.
async function pictureMatches(viewer, { limitMs = 15_000 } = {}) {
  const points = gridPoints();
  let last = null;
  const end = Date.now() + limitMs;
  for (;;) {
    const got = await sample(viewer, points.map((p) => p.at));
    if (got && got.width === 1920 && got.height === 1080) {
      const bad = points.filter((p, i) => !colourClose(got.colours[i], rgb(p.want)));
      if (bad.length === 0) return got;
      last = `${bad.length} of ${points.length} points off, first at ${bad[0].at} got ${
        got.colours[points.indexOf(bad[0])]
      } want ${rgb(bad[0].want)}`;
    } else {
      last = got ? `picture is ${got.width}x${got.height}` : 'no picture';
    }
    if (Date.now() > end) throw new Error(`the viewer's picture does not show the grid: ${last}`);
    await sleep(250);
  }
}

async function main() {
  const settings = settingsFromEnv();
  for (const bin of ['quillbeam', 'quillbeam-relay', 'qb-e2e-xprobe']) {
    if (!existsSync(join(settings.binaryDir, bin))) {
      console.log(`SKIP: ${bin} is not built in ${settings.binaryDir}`);
      return 77;
    }
  }
  let world;
  let failed = false;
  try {
    world = await startWorld(settings);
    const { host, viewer } = world;
    const hostOut = host.child;
    await viewer.page.eval(WATCH_PEERS);
    let id = null;
    let connected = false; // both data channels open
    let live = false; // and the picture decodes

    await check('host: "Share My Screen (Host)" shows a six-digit session ID', async () => {
      id = await shareScreen(host);
      const n = Number(id);
      assert(n >= 100000 && n <= 999998, `ID ${id} out of range`);
      await hostOut.waitLine(`Connecting to signaling server at ws://${settings.signalingHost}/ws/${id}`);
      await hostOut.waitLine('WebSocket connected!');
      return `ID ${id}`;
    });
    if (!id) throw new Error('no session ID: nothing further can run');

    let probe = await world.probe(host.display, ['pattern']);

    await check('viewer: "Connect" with the typed ID opens both data channels to the host', async () => {
      await joinSession(world, id);
      await hostOut.waitLine('Received new SDP Offer. Re-initializing WebRTC Context...');
      assert(viewer.page.consoleHas('Remote description set.'), 'no "Remote description set."');
      await hostOut.waitLine(/^New DataChannel input-channel \d+$/);
      await hostOut.waitLine(/^New DataChannel file-transfer \d+$/);
      await hostOut.waitLine('New File Transfer DataChannel opened!');
      connected = true;
    });

    await check('picture: a still host screen reaches a viewer who connects after it was drawn', async () => {
      assert(connected, 'no session');
      const size = await waitForPicture(viewer, { limitMs: 10_000 }).catch(async (e) => {
        throw new Error(`${e.message}; ${JSON.stringify(await videoStats(viewer))}`);
      });
      assert(size.w === 1920 && size.h === 1080, `picture ${size.w}x${size.h}`);
      await pictureMatches(viewer);
    });

    // From here on the grid is painted again and again, as a desktop with a clock or a blinking
    // cursor is, so the checks below see the picture whether or not a still screen is sent.
    await probe.kill();
    probe = await world.probe(host.display, ['pattern', '100']);

    await check('picture: the grid drawn on the host display shows in the viewer, colours and edges', async () => {
      assert(connected, 'no session');
      const size = await waitForPicture(viewer).catch(async (e) => {
        throw new Error(`${e.message}; ${JSON.stringify(await videoStats(viewer))}`);
      });
      assert(size.w === 1920 && size.h === 1080, `picture ${size.w}x${size.h}`);
      live = true;
      await pictureMatches(viewer);
    });

    // ---- input ----
    await probe.kill();
    probe = await world.probe(host.display, ['text'], /"ready"/);
    const probeEvents = (from) => probe.lines.slice(from).map((l) => JSON.parse(l));

    await check('input: the viewer\'s mouse at the middle of the picture puts the host pointer mid-screen', async () => {
      assert(live, 'no picture, and the page sends moves only over one');
      const box = await videoBox(viewer);
      for (const [fx, fy] of [[0.25, 0.75], [0.5, 0.5]]) {
        const p = pictureToClient(box, fx, fy);
        await viewer.page.mouse('mouseMoved', p.x, p.y);
        const want = [Math.round(fx * 1920), Math.round(fy * 1080)];
        await until(
          async () => {
            const [x, y] = (await world.query(host.display, 'pointer')).split(' ').map(Number);
            return Math.abs(x - want[0]) <= 2 && Math.abs(y - want[1]) <= 2;
          },
          { what: `the host pointer at ${want}` },
        );
      }
    });

    await check('input: a click and typed text with "é" and Enter reach an X window on the host', async () => {
      assert(connected, 'no session');
      const from = probe.lines.length;
      const box = await videoBox(viewer);
      const p = box.vw ? pictureToClient(box, 0.5, 0.5) : { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      await viewer.page.clickAt(p.x, p.y);
      for (const k of ['q', 'b', 'é', 'Enter']) await viewer.page.key(k, 80);
      const evs = await until(
        () => {
          const e = probeEvents(from);
          return e.filter((x) => x.ev === 'keyup').length >= 4 && e.some((x) => x.ev === 'buttonup') ? e : null;
        },
        { what: 'the click and four keys at the host' },
      ).catch((e) => {
        throw new Error(`${e.message}; host saw ${JSON.stringify(probeEvents(from))}`);
      });
      const down = evs.find((x) => x.ev === 'buttondown');
      assert(down && down.button === 1, `no left button press: ${JSON.stringify(evs)}`);
      // Without a picture the page sends no moves, so the click lands wherever the pointer is.
      if (live) assert(Math.abs(down.x - 960) <= 2 && Math.abs(down.y - 540) <= 2, `click at ${down.x},${down.y}`);
      const typed = evs.filter((x) => x.ev === 'keydown').map((x) => (x.keysym === 'Return' ? '\n' : x.text)).join('');
      assert(typed === 'qbé\n', `host text field got ${JSON.stringify(typed)} (${JSON.stringify(evs)})`);
    });

    // ---- files ----
    const viewerFile = join(world.dir, 'from-viewer.bin');
    writeFileSync(viewerFile, randomBytes(3 * 1024 * 1024 + 12345));
    await check('files: a viewer file picked with "Send File" lands byte-identical in the host\'s Downloads folder', async () => {
      assert(connected, 'no session');
      const mark = hostOut.lines.length;
      // "Send File" opens the web view's file chooser on the viewer's display.
      await viewer.page.clickButton('Send File');
      await chooseInDialog(world, viewer.display, viewerFile, '^Open');
      const target = join(host.downloads, 'from-viewer.bin');
      await hostOut.waitLine(`Receiving file to: ${target}`, { from: mark, limitMs: 20_000 });
      await hostOut.waitLine('File transfer completed!', { from: mark, limitMs: 60_000 });
      assert(sha256(target) === sha256(viewerFile), 'the host\'s copy differs');
      return `${statSync(target).size} bytes`;
    });

    const hostFile = join(world.dir, 'from-host.bin');
    writeFileSync(hostFile, randomBytes(2 * 1024 * 1024 + 777));
    await check('files: "Send File to Client" through the file dialog lands byte-identical as the viewer\'s download', async () => {
      assert(connected, 'no session');
      const mark = hostOut.lines.length;
      await host.page.clickButton('Send File to Client');
      await chooseInDialog(world, host.display, hostFile);
      await hostOut.waitLine(`Sending file: from-host.bin (${statSync(hostFile).size} bytes) to client`, { from: mark });
      await hostOut.waitLine('Finished sending file!', { from: mark, limitMs: 60_000 });
      const target = join(viewer.downloads, 'from-host.bin');
      await until(() => existsSync(target) && statSync(target).size === statSync(hostFile).size, {
        limitMs: 20_000,
        what: `the download ${target} (the window shell must accept the page's download)`,
      });
      // The download may reach its full size before its last bytes are in place.
      await until(() => sha256(target) === sha256(hostFile), { what: 'the viewer\'s download to match the host\'s file' });
    });

    await check('picture: after the file transfers the viewer goes on decoding the host screen', async () => {
      assert(live, 'no picture');
      const decoded = async () => {
        const s = await videoStats(viewer);
        return s && s.inbound && typeof s.inbound === 'object' ? s.inbound.decoded : -1;
      };
      const from = await decoded();
      // Keys for the host's text window repaint it; a still screen is sent again now and then too.
      for (const k of ['a', 'b', 'c']) await viewer.page.key(k, 80);
      await until(async () => (await decoded()) >= from + 3, {
        limitMs: 15_000,
        what: `frames decoded after the transfers beyond ${from}`,
      }).catch(async (e) => {
        throw new Error(`${e.message}; ${JSON.stringify(await videoStats(viewer))}`);
      });
    });

    // ---- lifecycle ----
    await check('lifecycle: "Stop Sharing" ends the session at once and leaves the relay', async () => {
      assert(connected, 'no session');
      const mark = hostOut.lines.length;
      const from = probe.lines.length;
      const clicked = Date.now();
      await host.page.clickButton('Stop Sharing');
      await hostOut.waitLine('Sharing stopped', { from: mark });
      const took = Date.now() - clicked;
      // By that line the session is gone: its input released, its peer connection closed.
      assert(took <= 1000, `"Sharing stopped" ${took} ms after the click`);
      await host.page.waitFor(`[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Share My Screen (Host)')`, {
        what: 'the start screen',
      });
      // The host's place on the path is free while the viewer still holds its own.
      await until(async () => {
        const s = await WebSocketClient.open(`ws://${settings.signalingHost}/ws/${id}`).catch(() => null);
        if (s) s.close();
        return s;
      }, { limitMs: 5000, what: 'the relay without the host' });
      // The viewer's keys reach nothing now, and its picture stops.
      await viewer.page.key('y', 80);
      await until(async () => {
        const s = await videoStats(viewer);
        return s && ['disconnected', 'failed', 'closed'].includes(s.connection) ? s : null;
      }, { limitMs: 45_000, what: 'the viewer to see its connection end' });
      const still = await videoStats(viewer);
      await viewer.page.key('y', 80);
      const held = await world.query(host.display, 'keys');
      const later = await videoStats(viewer);
      assert(still.inbound.decoded === later.inbound.decoded, `frames decoded after the stop: ${JSON.stringify([still, later])}`);
      const typed = probeEvents(from).filter((e) => e.ev === 'keydown');
      assert(typed.length === 0, `keys reached the host after "Stop Sharing": ${JSON.stringify(typed)}`);
      assert(held === '', `keycodes held: ${held}`);
      return `"Sharing stopped" after ${took} ms`;
    });

    await check('lifecycle: "Share My Screen (Host)" again shows the same ID and serves a new viewer', async () => {
      const mark = hostOut.lines.length;
      const again = await shareScreen(host);
      assert(again === id, `second ID ${again}, first ${id}`);
      await hostOut.waitLine(`Connecting to signaling server at ws://${settings.signalingHost}/ws/${id}`, { from: mark });
      await hostOut.waitLine('WebSocket connected!', { from: mark });
      await viewerToStart(viewer);
      await joinSession(world, id);
      await hostOut.waitLine('Received new SDP Offer. Re-initializing WebRTC Context...', { from: mark });
      await hostOut.waitLine('New File Transfer DataChannel opened!', { from: mark });
      const from = probe.lines.length;
      await viewer.page.key('z', 80);
      await until(() => probeEvents(from).some((e) => e.ev === 'keydown' && e.text === 'z'), {
        what: 'a key from the new viewer',
      });
    });

    let leftMark = 0; // where the host's lines stood when the viewer pressed "Disconnect"
    await check('input: no key stays pressed on the host after "Disconnect", not even one held down then', async () => {
      assert(connected, 'no session');
      const before = await world.query(host.display, 'keys');
      assert(before === '', `keycodes held before: ${before}`);
      // The viewer's user holds Shift while clicking "Disconnect"; its release comes after the
      // page has stopped listening, so no keyup ever travels.
      await viewer.page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8 });
      await until(async () => (await world.query(host.display, 'keys')) !== '', { what: 'Shift held on the host' });
      leftMark = hostOut.lines.length;
      await disconnectViewer(viewer);
      await viewer.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16 });
      await until(async () => (await world.query(host.display, 'keys')) === '', {
        limitMs: 5000,
        what: 'the held Shift released on the host after "Disconnect"',
      }).catch(async (e) => {
        throw new Error(`${e.message}: keycodes still held: ${await world.query(host.display, 'keys')}`);
      });
    });

    await probe.kill();
    probe = await world.probe(host.display, ['pattern', '100']);

    await check('lifecycle: the viewer connects again, the host replaces the session, the picture returns', async () => {
      const mark = hostOut.lines.length;
      await viewerToStart(viewer);
      await joinSession(world, id);
      await hostOut.waitLine('Received new SDP Offer. Re-initializing WebRTC Context...', { from: mark });
      // The session ended as the viewer left, or the new offer ends it now.
      await hostOut.waitLine(/^(Viewer disconnected|Aborting old video loop & closing previous PeerConnection\.\.\.)$/, { from: leftMark });
      await waitForPicture(viewer);
      await pictureMatches(viewer);
      const held = await world.query(host.display, 'keys');
      assert(held === '', `keycodes held on the host in the new session: ${held}`);
    });

    // ---- bad input on a live host ----
    await check('bad input: garbage, non-JSON, a broken offer and a candidate flood leave the host serving', async () => {
      await viewerToStart(viewer);
      // The relay pairs two connections per path; wait until it has let the viewer's go.
      let raw = null;
      await until(
        async () => {
          raw = await WebSocketClient.open(`ws://${settings.signalingHost}/ws/${id}`).catch(() => null);
          return raw;
        },
        { what: 'a free place on the host\'s path' },
      );
      const received = [];
      raw.onmessage = (m) => received.push(m);
      const mark = hostOut.lines.length;
      raw.sendBinary(randomBytes(4096));
      raw.sendBinary(Buffer.from('{"type":"offer","sdp":"v=0"}'));
      for (const t of ['', 'not json {', '[1,2,3]', '42', '"offer"', 'null', '{"type":"Offer","sdp":"v=0"}',
        '{"type":"answer","sdp":"v=0"}', '{"type":"offer"}', '{"candidate":"plain text"}',
        '{"candidate":{"sdpMid":"0"}}', '{"candidate":{"candidate":42}}', '{"sdp":{"nested":true},"type":"offer"}'])
        raw.sendText(t);
      const brokenOffer = JSON.stringify({ type: 'offer', sdp: 'v=0\r\no=- broken\r\nm=video nonsense\r\n' });
      // The host reads its one signaling connection in order: once it has refused an offer sent
      // last, it has read everything sent before it.
      const refusals = () => hostOut.lines.slice(mark).filter((l) => /^Failed to (apply SDP offer|initialize WebRTC context)/.test(l)).length;
      raw.sendText(brokenOffer);
      await until(() => refusals() > 0, { what: 'the host refusing the broken offer' });
      const refusedBefore = refusals();
      const candidates = [];
      for (let i = 0; i < 300; i++) {
        const c = i % 3 === 0 ? `candidate:${i} 1 UDP ${i} 10.213.0.${200 + (i % 50)} ${9000 + i} typ host`
          : i % 3 === 1 ? `candidate:garbage ${'x'.repeat(i)}` : '';
        candidates.push(JSON.stringify({ candidate: { candidate: c, sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'zz' } }));
      }
      for (const c of candidates) raw.sendText(c);
      raw.sendText(brokenOffer);
      await until(() => refusals() > refusedBefore, { what: 'the host refusing the offer after the candidates' });
      raw.close();
      const engineEnded = hostOut.lines.slice(mark).find((l) => l.startsWith('Host engine error:'));
      assert(!engineEnded, `the engine ended: ${engineEnded}`);
      assert(host.child.exited === null, 'the host program exited');
      // The next real viewer is served.
      await until(async () => {
        const s = await WebSocketClient.open(`ws://${settings.signalingHost}/ws/${id}`).catch(() => null);
        if (s) s.close();
        return s;
      }, { what: 'the raw client\'s place freed' });
      await sleep(500);
      const mark2 = hostOut.lines.length;
      await joinSession(world, id);
      await hostOut.waitLine('Received new SDP Offer. Re-initializing WebRTC Context...', { from: mark2 });
      await waitForPicture(viewer);
      await pictureMatches(viewer);
      return `raw client got ${received.length} message(s) back`;
    });

    await check('lifecycle: closing the host\'s window releases a key the viewer holds down', async () => {
      const mark = hostOut.lines.length;
      await viewer.page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8 });
      await until(async () => (await world.query(host.display, 'keys')) !== '', { what: 'Shift held on the host' });
      const asked = await world.query(host.display, 'close', 'quillBeam');
      assert(asked !== '0', 'no window titled quillBeam on the host display');
      await until(() => host.child.exited !== null, { limitMs: 20_000, what: 'the host program to exit' });
      assert(hostOut.has('Sharing stopped', mark), 'the host exited without stopping its sharing');
      const held = await world.query(host.display, 'keys');
      assert(held === '', `keycodes still held after the host exited: ${held}`);
      await viewer.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16 });
    });

    await probe.kill();
  } catch (e) {
    record('FAIL', 'run', e.stack || e.message);
  } finally {
    failed = results.some((r) => r.status === 'FAIL');
    if (world) await world.stop({ failed });
  }
  const n = (s) => results.filter((r) => r.status === s).length;
  console.log(`${n('PASS')} passed, ${n('FAIL')} failed, ${n('SKIP')} skipped`);
  return failed ? 1 : 0;
}

await inPrivateNetwork(async () => {
  const code = await main();
  process.exit(code);
}, { limitMs: LIMIT_MS });
