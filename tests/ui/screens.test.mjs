// Start, host and connect screens: texts, the shared busy flag, transitions, alerts and the
// bridge calls the page makes. Set QB_UI_SCREENSHOTS=<folder> to keep pictures of the screens.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { SIGNALING_HOST, connect, launchBrowser, openViewer } from './support.mjs';

const T = { timeout: 60_000 };
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const shots = process.env.QB_UI_SCREENSHOTS;
async function shot(page, name) {
  if (!shots) return;
  await page.waitForTimeout(900); // let the card's float-in finish
  await page.screenshot({ path: `${shots}/${name}.png` });
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const HOST = 'Share My Screen (Host)';
const CLIENT = "View Someone's Screen (Client)";

test('the page opens on the start screen and invokes nothing', T, async () => {
  const v = await openViewer(browser);
  const { page } = v;
  assert.equal(await page.title(), 'quill Beam');
  assert.equal(await page.locator('#root > main').count(), 1);
  const card = page.locator('main.connection-screen > div.glass-panel.connect-card');
  assert.equal(await card.getAttribute('style'), 'display: flex; flex-direction: column; gap: 20px;');
  assert.equal(await card.locator('p').textContent(), 'Choose an option');
  assert.equal(await button(page, HOST).isEnabled(), true);
  assert.equal(await button(page, CLIENT).isEnabled(), true);
  const logo = card.locator('img');
  assert.equal(await logo.getAttribute('alt'), 'quill Solutions');
  assert.equal(await logo.getAttribute('src'), '/assets/logo-yv3cyN5N.png');
  await page.waitForFunction(() => document.querySelector('img').naturalWidth === 1024);
  const icon = await page.evaluate(() => {
    const link = document.querySelector('link[rel=icon]');
    return { type: link.type, href: link.getAttribute('href') };
  });
  assert.deepEqual(icon, { type: 'image/svg+xml', href: '/quillbeam.svg' });
  assert.equal((await page.request.get(new URL('/quillbeam.svg', page.url()).href)).status(), 200);
  assert.deepEqual(await v.calls(), []);
  assert.deepEqual(v.log.sockets, []);
  assert.deepEqual(v.log.errors, []);
  await shot(page, 'start');
  await v.close();
});

test('hosting shares busy with the connect screen and shows the same ID every time', T, async () => {
  const v = await openViewer(browser);
  const { page } = v;
  await button(page, HOST).click();
  const starting = button(page, 'Starting...');
  assert.equal(await starting.isDisabled(), true);
  assert.deepEqual(await v.calls(), [
    { name: 'start_host', args: {}, optionsArg: 'undefined', frozen: null },
  ]);

  // While start_host is pending the connect screen is reachable but disabled.
  await button(page, CLIENT).click();
  assert.equal(await page.locator('.pin-input').isDisabled(), true);
  assert.equal(await button(page, 'Back').isDisabled(), true);
  assert.equal(await button(page, 'Connecting...').isDisabled(), true);

  await v.answer('start_host', { value: 483920 });
  const id = page.locator('.connect-card > div');
  await page.getByRole('heading', { name: 'Host' }).waitFor();
  assert.equal(await id.textContent(), '483920');
  assert.equal(
    await page.locator('.connect-card > p').allTextContents().then((t) => t.join('|')),
    'Your screen is ready to share.|Share this Session ID and your IP address with the viewer.',
  );
  await shot(page, 'host');

  // "Stop Sharing" shows the start screen at once and asks the backend to stop.
  await button(page, 'Stop Sharing').click();
  assert.equal(await button(page, HOST).isEnabled(), true);
  assert.deepEqual((await v.calls())[1], {
    name: 'stop_host',
    args: {},
    optionsArg: 'undefined',
    frozen: null,
  });
  await v.answer('stop_host', { value: null });
  await v.answer('start_host', { value: 483920 });
  await button(page, HOST).click();
  await page.getByRole('heading', { name: 'Host' }).waitFor();
  assert.equal(await id.textContent(), '483920');
  assert.deepEqual((await v.calls()).map((c) => c.name), ['start_host', 'stop_host', 'start_host']);
  assert.deepEqual(v.log.alerts, []);
  await v.close();
});

test('a failing start_host alerts and leaves the connect screen usable', T, async () => {
  const v = await openViewer(browser);
  const { page } = v;
  await button(page, HOST).click();
  await button(page, CLIENT).click();
  await v.answer('start_host', { error: 'Signaling server unreachable' });
  await button(page, 'Connect').waitFor();
  assert.deepEqual(v.log.alerts, ['Failed to start host: Signaling server unreachable']);
  assert.ok(v.log.console.some((c) => c.type === 'error' && c.text === 'Signaling server unreachable'));
  assert.equal(await page.locator('.pin-input').isEnabled(), true);
  assert.equal(await button(page, 'Back').isEnabled(), true);
  await v.close();
});

test('Send File to Client: dialog, command, cancel, failure, one send at a time', T, async () => {
  const v = await openViewer(browser);
  const { page } = v;
  await v.answer('start_host', { value: 100000 });
  await button(page, HOST).click();
  const send = button(page, 'Send File to Client');
  await send.waitFor();
  const names = async () => (await v.calls()).map((c) => c.name).slice(1);

  await v.answer('plugin:dialog|open', { value: '/home/user/a.bin' });
  await send.click();
  await page.waitForFunction(() => window.__qbTestShell.calls.length === 3);
  const [, open, first] = await v.calls();
  assert.deepEqual(open, {
    name: 'plugin:dialog|open',
    args: { options: { multiple: false } },
    optionsArg: 'undefined',
    frozen: true,
  });
  assert.deepEqual(first.args, { path: '/home/user/a.bin' });
  assert.equal(first.name, 'send_file_to_client');

  // A second pick while the first send runs waits for it.
  await v.answer('plugin:dialog|open', { value: '/home/user/b.bin' });
  await send.click();
  await page.waitForFunction(() => window.__qbTestShell.calls.length === 4);
  await page.waitForTimeout(200);
  assert.deepEqual(await names(), ['plugin:dialog|open', 'send_file_to_client', 'plugin:dialog|open']);
  await v.answer('send_file_to_client', { value: null });
  await page.waitForFunction(() => window.__qbTestShell.calls.length === 5);
  assert.deepEqual((await v.calls())[4].args, { path: '/home/user/b.bin' });
  await v.answer('send_file_to_client', { error: 'No client connected or data channel not open' });
  const failed = () => v.log.console.filter((c) => c.text.startsWith('Failed to select file:'));
  await page.waitForFunction(() => !window.__qbTestShell.pending.length);
  await page.waitForTimeout(100);
  assert.equal(failed().length, 1);
  assert.equal(failed()[0].text, 'Failed to select file: No client connected or data channel not open');
  assert.equal(failed()[0].args, 2);
  assert.equal(failed()[0].type, 'error');

  // Cancelling the dialog invokes nothing further and writes nothing.
  await v.answer('plugin:dialog|open', { value: null });
  await send.click();
  await page.waitForFunction(() => window.__qbTestShell.calls.length === 6);
  await page.waitForTimeout(200);
  assert.equal((await v.calls()).length, 6);
  assert.equal(failed().length, 1);
  assert.deepEqual(v.log.alerts, []);
  await v.close();
});

test('connect screen: an empty ID does nothing and Back keeps the typed text', T, async () => {
  const v = await openViewer(browser);
  const { page } = v;
  await button(page, CLIENT).click();
  const field = page.locator('.pin-input');
  assert.equal(await field.getAttribute('placeholder'), 'Session PIN');
  assert.equal(await field.getAttribute('maxlength'), '6');
  await shot(page, 'connect');
  await button(page, 'Connect').click();
  await page.waitForTimeout(200);
  assert.deepEqual(v.log.sockets, []);
  assert.equal(await button(page, 'Connect').isEnabled(), true);

  await field.fill('12ab');
  await button(page, 'Back').click();
  await button(page, CLIENT).click();
  assert.equal(await field.inputValue(), '12ab');
  await field.fill('1234567');
  assert.equal(await field.inputValue(), '123456');
  await v.close();
});

test('the stream screen appears once the offer is sent, even with no host', T, async () => {
  const v = await openViewer(browser);
  const { page } = v;
  await connect(v, '12ab');
  assert.deepEqual(v.log.sockets, [`ws://${SIGNALING_HOST}/ws/12ab`]);
  const status = page.locator('.status-indicator');
  assert.equal(await status.textContent(), 'Connected (12ab)');
  assert.equal(await page.locator('.status-indicator > .status-dot').count(), 1);
  assert.equal(
    await page.locator('.floating-toolbar').getAttribute('class'),
    'glass-panel floating-toolbar ',
  );
  assert.equal(await button(page, 'Send File').isEnabled(), true);
  assert.ok(v.consoleTexts().includes('WebSocket connected. Initializing WebRTC...'));
  const video = await page.evaluate(() => {
    const el = document.querySelector('video.stream-video');
    return { autoplay: el.autoplay, muted: el.muted, inline: el.playsInline, controls: el.controls };
  });
  assert.deepEqual(video, { autoplay: true, muted: true, inline: true, controls: false });

  await button(page, 'Disconnect').click();
  await button(page, HOST).waitFor();
  await button(page, CLIENT).click();
  assert.equal(await page.locator('.pin-input').inputValue(), '');
  assert.equal(await button(page, 'Connect').isEnabled(), true);
  await v.close();
});

// Each failure ends on the start screen with a usable connect screen behind it.
const failures = [
  {
    name: 'an ID that cannot form a WebSocket URL',
    id: '12#4',
    options: {},
    alert: (a) => a.startsWith('Failed to connect: ') && a.includes('SyntaxError'),
    opensSocket: false,
  },
  {
    name: 'an ID whose "?" would join a shorter path',
    id: '12?456',
    options: {},
    alert: (a) => a === "Failed to connect: SyntaxError: The URL contains a query ('?').",
    opensSocket: false,
  },
  {
    name: 'a peer connection that cannot be made after the socket opened',
    id: '555555',
    options: {
      initScript: () => {
        window.RTCPeerConnection = function RTCPeerConnection() {
          throw new Error('peer connection refused');
        };
      },
    },
    alert: (a) => a === 'Failed to connect: Error: peer connection refused',
    opensSocket: true,
  },
];
for (const f of failures) {
  test(`${f.name} alerts, then returns to the start screen`, T, async () => {
    const v = await openViewer(browser, f.options);
    const { page } = v;
    await button(page, CLIENT).click();
    await page.locator('.pin-input').fill(f.id);
    const dialog = page.waitForEvent('dialog');
    await button(page, 'Connect').click();
    await dialog;
    await button(page, HOST).waitFor();
    assert.equal(v.log.alerts.length, 1);
    assert.ok(f.alert(v.log.alerts[0]), v.log.alerts[0] + '\n' + JSON.stringify(v.log.console));
    assert.ok(v.log.console.some((c) => c.type === 'error'));
    assert.equal(v.log.sockets.length, f.opensSocket ? 1 : 0, JSON.stringify(v.log.sockets));
    await button(page, CLIENT).click();
    assert.equal(await page.locator('.pin-input').isEnabled(), true);
    assert.equal(await button(page, 'Connect').isEnabled(), true);
    await v.close();
  });
}
