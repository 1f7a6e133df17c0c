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
