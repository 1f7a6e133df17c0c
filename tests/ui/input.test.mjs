// The stream screen against a real peer through the relay: what the page writes on
// "input-channel" for keys and mouse, key capture only while the channel is open, and the mapping
// of pointer positions onto the letterboxed picture.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { connect, launchBrowser, openPeerHost, openViewer, waitForConsole } from './support.mjs';

const T = { timeout: 90_000 };
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const BOX = { width: 1000, height: 500 };
const button = (page, name) => page.getByRole('button', { name, exact: true });
const defaults = (page) => page.evaluate(() => window.__qbDefaults.splice(0));

// Waits until the host has `count` input messages and returns them (and drops them there).
async function inputs(host, count) {
  await host.waitFor((n) => window.peerHost.summary().input.length >= n, count);
  await host.page.waitForTimeout(150); // nothing more may arrive
  const texts = (await host.state()).inputTexts;
  await host.page.evaluate(() => window.peerHost.clearInput());
  return texts;
}

// Shows a local picture of the given size in the page's video element.
async function showPicture(page, width, height) {
  await page.evaluate(
    ([w, h]) => {
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext('2d');
      const draw = () => {
        ctx.fillStyle = '#345';
        ctx.fillRect(0, 0, w, h);
      };
      draw();
      window.__qbPictureTimer = setInterval(draw, 50);
      document.querySelector('video').srcObject = canvas.captureStream(20);
    },
    [width, height],
  );
  await page.waitForFunction(
    ([w, h]) => {
      const v = document.querySelector('video');
      return v.videoWidth === w && v.videoHeight === h;
    },
    [width, height],
  );
}

// Dispatches a mouse event with exact client coordinates on the video container.
const dispatch = (page, type, init) =>
  page.evaluate(
    ([t, i]) =>
      document
        .querySelector('.stream-container > div')
        .dispatchEvent(new MouseEvent(t, { bubbles: true, cancelable: true, ...i })),
    [type, init],
  );

test('keys are captured only while the input channel is open', T, async () => {
  // No host: the stream screen is up but the channel never opens.
  const alone = await openViewer(browser, { viewport: BOX });
  await connect(alone, '310001');
  await alone.page.keyboard.press('Tab');
  const before = await defaults(alone.page);
  assert.deepEqual(
    before.filter((d) => d.type === 'keydown').map((d) => d.prevented),
    [false],
  );
  await alone.close();

  const host = await openPeerHost(browser, '310002');
  const v = await openViewer(browser, { viewport: BOX });
  const opened = waitForConsole(v, 'Data channel opened');
  await connect(v, '310002');
  await opened;
  await host.waitFor(() => window.peerHost.summary().ready['input-channel'] === 'open');
  await defaults(v.page);

  const { keyboard } = v.page;
  await keyboard.down('a');
  await keyboard.down('a'); // auto-repeat
  await keyboard.up('a');
  await keyboard.press('Tab');
  await keyboard.press('Shift+Enter');
  await keyboard.press('F5');
  assert.deepEqual(await inputs(host, 11), [
    '{"type":"keydown","key":"a"}',
    '{"type":"keydown","key":"a"}',
    '{"type":"keyup","key":"a"}',
    '{"type":"keydown","key":"Tab"}',
    '{"type":"keyup","key":"Tab"}',
    '{"type":"keydown","key":"Shift"}',
    '{"type":"keydown","key":"Enter"}',
    '{"type":"keyup","key":"Enter"}',
    '{"type":"keyup","key":"Shift"}',
    '{"type":"keydown","key":"F5"}',
    '{"type":"keyup","key":"F5"}',
  ]);
  assert.ok((await defaults(v.page)).every((d) => d.prevented));
  assert.equal(await v.page.locator('.stream-container').count(), 1); // F5 did not reload

  // After "Disconnect" keys act normally again and nothing is sent.
  await button(v.page, 'Disconnect').click();
  await keyboard.press('x');
  await v.page.waitForTimeout(200);
  assert.deepEqual((await host.state()).input, []);
  assert.deepEqual(
    (await defaults(v.page)).filter((d) => d.type === 'keydown').map((d) => d.prevented),
    [false],
  );
  await v.close();
  await host.close();
});

test('mouse buttons, moves and the letterboxed picture', T, async () => {
  const host = await openPeerHost(browser, '310003');
  const v = await openViewer(browser, { viewport: BOX });
  const { page } = v;
  const { mouse } = page;
  const opened = waitForConsole(v, 'Data channel opened');
  await connect(v, '310003');
  await opened;
  await host.waitFor(() => window.peerHost.summary().ready['input-channel'] === 'open');

  // Before the first frame: moves send nothing, buttons are sent.
  await mouse.move(500, 250);
  await mouse.move(520, 260);
  await mouse.down();
  await mouse.up();
  await mouse.down({ button: 'right' });
  await mouse.up({ button: 'right' });
  await mouse.down({ button: 'middle' });
  await mouse.up({ button: 'middle' });
  await dispatch(page, 'mousedown', { button: 3, clientX: 500, clientY: 250 });
  await dispatch(page, 'mouseup', { button: 4, clientX: 500, clientY: 250 });
  await mouse.wheel(0, 120);
  assert.deepEqual(await inputs(host, 8), [
    '{"type":"mousedown","button":"left"}',
    '{"type":"mouseup","button":"left"}',
    '{"type":"mousedown","button":"right"}',
    '{"type":"mouseup","button":"right"}',
    '{"type":"mousedown","button":"middle"}',
    '{"type":"mouseup","button":"middle"}',
    '{"type":"mousedown","button":"middle"}',
    '{"type":"mouseup","button":"middle"}',
  ]);
  // The right button opened no menu.
  const menus = (await defaults(page)).filter((d) => d.type === 'contextmenu');
  assert.ok(menus.length >= 1 && menus.every((d) => d.prevented));

  // 1920 x 1080 in a 1000 x 500 box: drawn 888.9 x 500 with bars of 55.6 on either side.
  await showPicture(page, 1920, 1080);
  await mouse.move(500, 250);
  let [centre] = (await inputs(host, 1)).map((t) => JSON.parse(t));
  assert.equal(centre.type, 'mousemove');
  assert.ok(Math.abs(centre.x - 0.5) < 1e-9 && Math.abs(centre.y - 0.5) < 1e-9, JSON.stringify(centre));
  assert.deepEqual(Object.keys(centre), ['type', 'x', 'y']);
  await mouse.move(10, 250); // on the left bar
  await mouse.move(990, 250); // on the right bar
  await mouse.down();
  await mouse.up();
  assert.deepEqual(await inputs(host, 2), [
    '{"type":"mousedown","button":"left"}',
    '{"type":"mouseup","button":"left"}',
  ]);
  const scale = 500 / 1080;
  const left = (1000 - 1920 * scale) / 2;
  await mouse.move(Math.ceil(left), 0);
  const [edge] = (await inputs(host, 1)).map((t) => JSON.parse(t));
  assert.ok(Math.abs(edge.x - (Math.ceil(left) - left) / (1920 * scale)) < 1e-9);
  assert.equal(edge.y, 0);

  // 2000 x 500 fills the width: the picture runs from y 125 to 375; its edges belong to it.
  await showPicture(page, 2000, 500);
  const cases = [
    { at: [1000, 125], expect: { x: 1, y: 0 } },
    { at: [0, 375], expect: { x: 0, y: 1 } },
    { at: [250, 250], expect: { x: 0.25, y: 0.5 } },
    { at: [500, 124], expect: null },
    { at: [500, 376], expect: null },
    { at: [1001, 250], expect: null },
    { at: [-1, 250], expect: null },
  ];
  for (const c of cases) {
    await dispatch(page, 'mousemove', { clientX: c.at[0], clientY: c.at[1] });
  }
  const moves = (await inputs(host, 3)).map((t) => JSON.parse(t));
  assert.deepEqual(
    moves,
    cases.filter((c) => c.expect).map((c) => ({ type: 'mousemove', ...c.expect })),
  );

  // Pressed over the picture, released over the toolbar: only the press is sent.
  const bar = await page.locator('.floating-toolbar').boundingBox();
  await mouse.move(500, 200);
  await mouse.down();
  await mouse.move(bar.x + bar.width / 2, bar.y + 8);
  await mouse.up();
  const last = await inputs(host, 2);
  assert.equal(last.at(-1), '{"type":"mousedown","button":"left"}');
  assert.ok(!last.some((t) => t.includes('mouseup')));
  await v.close();
  await host.close();
});

test("the host's H.264 picture is shown, and the offer asks for H.264 and its retransmission alone", T, async () => {
  const host = await openPeerHost(browser, '310004', { video: { width: 1280, height: 720 } });
  const v = await openViewer(browser, { viewport: { width: 1280, height: 720 } });
  const track = waitForConsole(v, 'Received remote track');
  await connect(v, '310004');
  const msg = await track;
  assert.equal(msg.args().length, 2);
  await v.page.waitForFunction(() => document.querySelector('video').videoWidth > 0, null, {
    timeout: 30_000,
  });
  // The answer first, then one line per host candidate (the last ones may still be on their way).
  const { offerSdp, localCandidates } = await host.state();
  const signalingLines = () =>
    v.consoleTexts().filter((t) => t === 'Remote description set.' || t === 'Added ICE candidate.');
  for (let i = 0; i < 100 && signalingLines().length < localCandidates + 1; i++) {
    await v.page.waitForTimeout(50);
  }
  const lines = signalingLines();
  assert.equal(lines[0], 'Remote description set.');
  assert.equal(lines.filter((t) => t === 'Remote description set.').length, 1);
  assert.equal(lines.length - 1, localCandidates);
  const video = offerSdp.slice(offerSdp.indexOf('m=video'));
  assert.match(video, /a=recvonly/);
  const codecs = [...video.matchAll(/a=rtpmap:(\d+) ([^/]+)\//g)].map((m) => [m[1], m[2]]);
  const h264 = codecs.filter(([, name]) => name === 'H264').map(([pt]) => pt);
  assert.ok(h264.length > 0, codecs.join(','));
  // Apart from H.264 only its retransmission formats, each paired with an offered H.264 format.
  for (const [pt, name] of codecs.filter(([, n]) => n !== 'H264')) {
    assert.equal(name, 'rtx', codecs.join(','));
    const apt = video.match(new RegExp(`a=fmtp:${pt} apt=(\\d+)`));
    assert.ok(apt && h264.includes(apt[1]), `rtx ${pt} pairs with ${apt && apt[1]}`);
  }
  assert.ok(codecs.some(([, name]) => name === 'rtx'), codecs.join(','));
  const shots = process.env.QB_UI_SCREENSHOTS;
  if (shots) {
    await v.page.waitForTimeout(1000);
    await v.page.screenshot({ path: `${shots}/stream.png` });
    await v.page.mouse.move(640, 200);
    await v.page.waitForTimeout(2600);
    await v.page.screenshot({ path: `${shots}/stream-faded.png` });
  }
  await v.close();
  await host.close();
});
