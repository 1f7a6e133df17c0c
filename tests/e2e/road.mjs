// The steps of one session as the two users take them, shared by the test and the benchmarks.
import { World, sleep } from './harness.mjs';
import { sampleScript } from './viewer_probe.mjs';

export const HOST_PORT = 9301;
export const VIEWER_PORT = 9302;

export function settingsFromEnv() {
  const binaryDir = process.env.QB_E2E_BINARY_DIR;
  const signalingHost = process.env.QB_SIGNALING_HOST || '127.0.0.1:8765';
  if (!binaryDir) throw new Error('QB_E2E_BINARY_DIR is not set (ctest sets it; see tests/e2e/e2e.cmake)');
  return { binaryDir, signalingHost, keepLog: !!process.env.QB_E2E_KEEP };
}

// Relay, two displays, two programs.
export async function startWorld(settings) {
  const world = new World(settings);
  world.relayChild = await world.relay();
  const [hostDisplay, viewerDisplay] = await Promise.all([world.xvfb('xvfb host'), world.xvfb('xvfb viewer')]);
  [world.host, world.viewer] = await Promise.all([
    world.program('host', hostDisplay, HOST_PORT),
    world.program('viewer', viewerDisplay, VIEWER_PORT),
  ]);
  return world;
}

// "Share My Screen (Host)" and the six digits that the host screen then shows.
export async function shareScreen(host) {
  await host.page.clickButton('Share My Screen (Host)');
  const id = await host.page.waitFor(
    `(() => {
      if (![...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop Sharing')) return null;
      const d = [...document.querySelectorAll('.connect-card div')].find((e) => /^\\d{6}$/.test(e.textContent.trim()));
      return d ? d.textContent.trim() : null;
    })()`,
    { limitMs: 20_000, what: 'the host screen with a session ID' },
  );
  return id;
}

// Types into the focused field key by key, as a user would.
export async function typeText(page, text) {
  for (const ch of text) await page.key(ch);
}

// From the start screen: "View Someone's Screen (Client)", the ID typed, "Connect".
export async function connectViewer(viewer, id) {
  const page = viewer.page;
  await page.clickButton("View Someone's Screen (Client)");
  const field = await page.waitFor(`(() => {
    const f = document.querySelector('input.pin-input');
    if (!f || f.disabled) return null;
    const r = f.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, value: f.value };
  })()`, { what: 'the connect screen' });
  await page.clickAt(field.x, field.y);
  await page.eval(`document.querySelector('input.pin-input').focus()`);
  for (let i = 0; i < field.value.length; i++) await page.key('Backspace');
  await typeText(page, id);
  const typed = await page.eval(`document.querySelector('input.pin-input').value`);
  if (typed !== id) throw new Error(`the session field reads "${typed}" after typing "${id}"`);
  await page.clickButton('Connect');
  await page.waitFor(`!!document.querySelector('video.stream-video')`, { what: 'the stream screen' });
}

// Waits until the viewer's video shows frames of the given size.
export async function waitForPicture(viewer, { limitMs = 30_000 } = {}) {
  return viewer.page.waitFor(
    `(() => { const v = document.querySelector('video.stream-video');
      return v && v.videoWidth > 0 && v.readyState >= 2 ? { w: v.videoWidth, h: v.videoHeight } : null; })()`,
    { limitMs, what: 'a decoded picture in the viewer', everyMs: 250 },
  );
}

export async function sample(viewer, points) {
  return viewer.page.eval(sampleScript(points));
}

export async function disconnectViewer(viewer) {
  await viewer.page.clickButton('Disconnect');
  await viewer.page.waitFor(
    `[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === "View Someone's Screen (Client)")`,
    { what: 'the start screen after Disconnect' },
  );
}

// Back to the start screen from wherever the viewer's page is.
export async function viewerToStart(viewer) {
  const here = await viewer.page.eval(`[...document.querySelectorAll('button')].map((b) => b.textContent.trim())`);
  if (here.includes('Disconnect')) return disconnectViewer(viewer);
  if (here.includes('Back')) await viewer.page.clickButton('Back');
}

// The picture box of the viewer's video on its page and the intrinsic size.
export async function videoBox(viewer) {
  return viewer.page.eval(`(() => {
    const v = document.querySelector('video.stream-video');
    const r = v.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, vw: v.videoWidth, vh: v.videoHeight };
  })()`);
}

// Viewport point of a fraction (fx, fy) of the picture, letterboxed inside the element.
export function pictureToClient(box, fx, fy) {
  const scale = Math.min(box.width / box.vw, box.height / box.vh);
  const w = box.vw * scale;
  const h = box.vh * scale;
  return { x: box.left + (box.width - w) / 2 + fx * w, y: box.top + (box.height - h) / 2 + fy * h };
}

export { sleep };

// Keeps a handle on each peer connection the page makes, so a run can tell what ICE and the video
// did. Evaluated in the viewer's page before "Connect".
export const WATCH_PEERS = `(() => {
  if (window.__qbPeers) return true;
  const Original = RTCPeerConnection;
  window.__qbPeers = [];
  window.RTCPeerConnection = class extends Original {
    constructor(...args) { super(...args); window.__qbPeers.push(this); }
  };
  return true;
})()`;

// What the viewer's latest peer connection says about ICE and the video.
export async function videoStats(viewer) {
  return viewer.page
    .eval(`(async () => {
      const p = (window.__qbPeers || []).at(-1);
      if (!p) return 'no peer connection seen';
      const out = { connection: p.connectionState, ice: p.iceConnectionState };
      const sdp = p.remoteDescription ? p.remoteDescription.sdp : '';
      out.answerCandidates = (sdp.match(/a=candidate:/g) || []).length;
      (await p.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video')
          out.inbound = { bytes: r.bytesReceived, packets: r.packetsReceived, decoded: r.framesDecoded };
      });
      if (!out.inbound) out.inbound = 'no video RTP received';
      return out;
    })()`)
    .catch((e) => e.message);
}

// Host candidates that the viewer's web view refused for want of a remote description.
export function refusedCandidates(world, from = 0) {
  return world
    .lines('viewer', 'err')
    .slice(from)
    .filter((l) => l.includes("ICE candidates can't be added without any remote session description")).length;
}

// Both of the viewer's channels report open in its console after entry `from`.
export async function channelsOpen(viewer, from, limitMs = 20_000) {
  const seen = (t) => viewer.page.console.slice(from).some((c) => c.text === t);
  const end = Date.now() + limitMs;
  while (!(seen('Data channel opened') && seen('File Data channel opened'))) {
    if (Date.now() > end) throw new Error(`waited ${limitMs} ms for both data channels open in the viewer`);
    await sleep(100);
  }
}

// "Connect" and wait for both data channels. The host's first candidates can leave before its
// answer; the viewer's page refuses those, and when the answer itself carries none, the viewer
// (whose web view signals no host candidates of its own here) never starts ICE. That known fault
// is noted and the user's remedy taken once: "Disconnect", then "Connect" again.
export async function joinSession(world, id) {
  const viewer = world.viewer;
  const from = viewer.page.console.length;
  const errFrom = world.lines('viewer', 'err').length;
  await connectViewer(viewer, id);
  try {
    await channelsOpen(viewer, from, 15_000);
  } catch (e) {
    const stats = await videoStats(viewer);
    const refused = refusedCandidates(world, errFrom);
    throw new Error(`${e.message}; ${JSON.stringify(stats)}; host candidates refused before the answer: ${refused}`);
  }
}
