// With nothing listening at the signaling host, "Connect" ends in the socket's error. Where a test
// needs a socket that breaks at a moment of its choosing, it listens there itself.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { SIGNALING_HOST, launchBrowser, openViewer } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const button = (page, name) => page.getByRole('button', { name, exact: true });

test('a socket error alerts, then returns to a usable start screen', { timeout: 60_000 }, async () => {
  const v = await openViewer(browser);
  const { page } = v;
  await button(page, "View Someone's Screen (Client)").click();
  await page.locator('.pin-input').fill('777777');
  const dialog = page.waitForEvent('dialog');
  await button(page, 'Connect').click();
  await dialog;
  await button(page, 'Share My Screen (Host)').waitFor();
  assert.deepEqual(v.log.alerts, ['WebSocket connection failed.']);
  assert.ok(v.log.console.some((c) => c.type === 'error' && c.args === 1 && c.text === 'Event'));
  assert.equal(v.consoleTexts().includes('WebSocket connected. Initializing WebRTC...'), false);
  await button(page, "View Someone's Screen (Client)").click();
  assert.equal(await page.locator('.pin-input').inputValue(), '');
  assert.equal(await button(page, 'Connect').isEnabled(), true);
  await v.close();
});

// Polls `f` every 20 ms until it holds; fails after `ms`.
async function waitUntil(f, what, ms = 20_000) {
  const end = Date.now() + ms;
  while (!f()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A bare WebSocket server at the signaling host: completes each upgrade, records the text messages
// of each connection, and lets the test break one.
async function startSignaling() {
  const [host, port] = SIGNALING_HOST.split(':');
  const conns = [];
  const server = createServer((req, res) => res.writeHead(404).end());
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const conn = { path: req.url, socket, texts: [], closed: false };
    conns.push(conn);
    let buf = Buffer.alloc(0);
    let parts = [];
    socket.on('data', (data) => {
      buf = Buffer.concat([buf, data]);
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf.length < at + 4 + len) return; // a browser always masks
        const mask = buf.subarray(at, at + 4);
        const payload = Buffer.from(buf.subarray(at + 4, at + 4 + len));
        for (let i = 0; i < len; i++) payload[i] ^= mask[i % 4];
        const fin = buf[0] & 0x80;
        const opcode = buf[0] & 0x0f;
        buf = buf.subarray(at + 4 + len);
        if (opcode === 1 || opcode === 0) {
          parts.push(payload);
          if (fin) {
            conn.texts.push(Buffer.concat(parts).toString('utf8'));
            parts = [];
          }
        }
      }
    });
    socket.on('close', () => {
      conn.closed = true;
    });
    socket.on('error', () => {});
  });
  await new Promise((r) => server.listen(Number(port), host, r));
  return {
    conns,
    close() {
      for (const c of conns) c.socket.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// Holds each offer, once made, until the test lets the page's handler go on.
function holdOffers() {
  window.__qbHeldOffers = [];
  const createOffer = RTCPeerConnection.prototype.createOffer;
  RTCPeerConnection.prototype.createOffer = function (...args) {
    return createOffer
      .apply(this, args)
      .then((offer) => new Promise((resolve) => window.__qbHeldOffers.push(() => resolve(offer))));
  };
}

test('a socket that breaks while Connect sets up alerts once and spares the next session', { timeout: 60_000 }, async () => {
  const signaling = await startSignaling();
  try {
    const v = await openViewer(browser, { initScript: holdOffers });
    const { page } = v;
    const held = (n) => page.waitForFunction((k) => window.__qbHeldOffers.length === k, n);
    await button(page, "View Someone's Screen (Client)").click();
    await page.locator('.pin-input').fill('111111');
    await button(page, 'Connect').click();
    await held(1);

    const dialog = page.waitForEvent('dialog');
    // A frame of an unknown kind: the browser fails the connection with a socket error.
    signaling.conns[0].socket.write(Buffer.from([0x83, 0x00]));
    await dialog;
    await button(page, 'Share My Screen (Host)').waitFor();
    assert.deepEqual(v.log.alerts, ['WebSocket connection failed.']);

    // "Connect" again while the first session's handler still waits for its offer.
    await button(page, "View Someone's Screen (Client)").click();
    await page.locator('.pin-input').fill('222222');
    await button(page, 'Connect').click();
    await held(2);
    await page.evaluate(() => window.__qbHeldOffers[0]()); // the first handler goes on
    await page.evaluate(() => window.__qbHeldOffers[1]());
    await page.locator('.stream-container').waitFor();
    assert.equal(await page.locator('.status-indicator').textContent(), 'Connected (222222)');

    await waitUntil(() => signaling.conns[1].texts.length > 0, "the second session's offer");
    assert.equal(JSON.parse(signaling.conns[1].texts[0]).type, 'offer');
    assert.deepEqual(signaling.conns.map((c) => c.path), ['/ws/111111', '/ws/222222']);
    assert.deepEqual(signaling.conns[0].texts, []);
    assert.equal(signaling.conns[1].closed, false);
    assert.deepEqual(v.log.alerts, ['WebSocket connection failed.']);
    assert.deepEqual(v.log.errors, []);
    await v.close();
  } finally {
    await signaling.close();
  }
});
