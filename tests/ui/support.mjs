// Shared pieces of the browser tests: Chromium, the viewer page with a stand-in of the window
// shell's internal object, and a peer host page that answers the viewer through the real relay.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const BASE_URL = process.env.QB_UI_BASE_URL;
export const SIGNALING_HOST = process.env.QB_SIGNALING_HOST;
export const RELAY_URL = 'ws://' + SIGNALING_HOST;
export const PAGE_URL = BASE_URL + '/index.html';

const PEER_HOST_SCRIPT = readFileSync(new URL('./peer_host.js', import.meta.url), 'utf8');

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'qb-ui-chromium-'));
  const args = [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-quic',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--allow-loopback-in-peer-connection',
    '--autoplay-policy=no-user-gesture-required',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 1280, height: 800 },
  });
  const browser = {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
  return browser;
}

// Stand-in of the window shell's internal object: records every invoke and answers from a queue
// that the test fills (or leaves the call pending until the test settles it).
function installShell() {
  const calls = [];
  const pending = [];
  const answers = {};
  const settle = (entry, answer) => {
    if ('error' in answer) entry.reject(answer.error);
    else entry.resolve(answer.value);
  };
  window.__qbTestShell = {
    calls,
    pending,
    answer(name, answer) {
      const i = pending.findIndex((p) => p.name === name);
      if (i >= 0) settle(pending.splice(i, 1)[0], answer);
      else (answers[name] ||= []).push(answer);
    },
  };
  window.__QB_SHELL__ = {
    invoke(name, args, options) {
      const opts = args && args.options;
      calls.push({
        name,
        args: JSON.parse(JSON.stringify(args ?? null)),
        optionsArg: options === undefined ? 'undefined' : JSON.stringify(options),
        frozen: opts !== undefined ? Object.isFrozen(opts) : null,
      });
      return new Promise((resolve, reject) => {
        const entry = { name, resolve, reject };
        const queued = answers[name] && answers[name].shift();
        if (queued) settle(entry, queued);
        else pending.push(entry);
      });
    },
  };
  // Whether the page took the default action of keys and context menus (seen after its handlers).
  window.__qbDefaults = [];
  for (const type of ['keydown', 'keyup', 'contextmenu']) {
    window.addEventListener(type, (e) =>
      window.__qbDefaults.push({ type, key: e.key, prevented: e.defaultPrevented }),
    );
  }
  // What the page's own progress bar showed, for transfers too quick to watch.
  window.__qbProgressSeen = [];
  new MutationObserver(() => {
    const bar = document.querySelector('.floating-toolbar > div:nth-child(3) > div');
    if (bar) window.__qbProgressSeen.push(bar.style.width);
  }).observe(document, { subtree: true, childList: true, attributes: true });
}

// Opens the page in a fresh tab. initScript runs before the page's own; clock installs
// Playwright's fake timers. The page's socket goes to the build's signaling host, where run.mjs
// has put the relay (or nothing, with --no-relay).
export async function openViewer(browser, { viewport, initScript, clock = false } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (clock) await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  const log = { console: [], alerts: [], sockets: [], errors: [] };
  page.on('console', (msg) =>
    log.console.push({ type: msg.type(), text: msg.text(), args: msg.args().length }),
  );
  page.on('pageerror', (err) => log.errors.push(String(err)));
  page.on('dialog', async (dialog) => {
    log.alerts.push(dialog.message());
    await dialog.accept();
  });
  // The web font is fetched from the public service; there is no network here.
  await page.route(/^https:\/\/fonts\./, (route) => route.abort());
  page.on('websocket', (ws) => log.sockets.push(ws.url()));
  await page.addInitScript(installShell);
  if (initScript) await page.addInitScript(initScript);
  await page.goto(PAGE_URL);
  const viewer = {
    page,
    log,
    appState: () => page.evaluate(readAppState),
    calls: () => page.evaluate(() => window.__qbTestShell.calls),
    answer: (name, answer) =>
      page.evaluate(([n, a]) => window.__qbTestShell.answer(n, a), [name, answer]),
    consoleTexts: () => log.console.map((c) => c.text),
    async close() {
      await page.close();
    },
  };
  return viewer;
}

// A page that plays the host's side of the wire through the relay: answers offers, collects the
// viewer's input and files, and sends files to the viewer.
export async function openPeerHost(browser, sessionId, { video = null } = {}) {
  const page = await browser.context.newPage();
  await page.goto(BASE_URL + '/peer-host');
  await page.evaluate(PEER_HOST_SCRIPT);
  await page.evaluate(
    ([url, v]) => window.peerHost.start(url, v),
    [RELAY_URL + '/ws/' + sessionId, video],
  );
  return {
    page,
    state: () => page.evaluate(() => window.peerHost.summary()),
    waitFor: (fnBody, arg, timeout = 20_000) =>
      page.waitForFunction(fnBody, arg, { timeout, polling: 50 }),
    send: (messages) => page.evaluate((m) => window.peerHost.send(m), messages),
    close: () => page.close(),
  };
}

// The state hooks of App, read from React's fiber of the component (hooks keep their declaration
// order), for values that a batched render never shows, such as a progress of 100 just before the
// bar goes away.
function readAppState() {
  const rootEl = document.getElementById('root');
  const key = Object.keys(rootEl).find((k) => k.startsWith('__reactContainer$'));
  let fiber = rootEl[key].stateNode.current; // the committed tree, not its work-in-progress twin
  while (fiber && !(typeof fiber.type === 'function' && fiber.memoizedState)) fiber = fiber.child;
  const names = [
    'mode', 'sessionId', 'connected', 'busy', 'videoRef', 'toolbarVisible', 'socketRef', 'peerRef',
    'inputChannelRef', 'fileChannelRef', 'fileInputRef', 'progress', 'transferring',
  ];
  const out = {};
  let hook = fiber.memoizedState;
  for (const name of names) {
    if (!name.endsWith('Ref')) out[name] = hook.memoizedState;
    hook = hook.next;
  }
  return out;
}

// Types the ID on the connect screen and presses "Connect".
export async function connect(viewer, sessionId) {
  const { page } = viewer;
  await page.getByRole('button', { name: "View Someone's Screen (Client)" }).click();
  await page.locator('.pin-input').fill(sessionId);
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('.stream-container').waitFor({ timeout: 10_000 });
}

export function waitForConsole(viewer, text, timeout = 20_000) {
  return viewer.page.waitForEvent('console', {
    // A line with further console arguments reads "<text> <their previews>".
    predicate: (msg) => msg.text() === text || msg.text().startsWith(text + ' '),
    timeout,
  });
}

export const toBase64 = (buf) => Buffer.from(buf).toString('base64');

// Deterministic bytes for test files.
export function testBytes(size, seed = 1) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}
