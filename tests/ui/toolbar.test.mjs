// The stream screen's toolbar: shown until the mouse has moved and then rested for 2,000 ms,
// brought back by the pointer, and still faded on the next stream screen.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { connect, launchBrowser, openViewer } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

const SHOWN = 'glass-panel floating-toolbar ';
const FADED = 'glass-panel floating-toolbar toolbar-fade-out';

test('the toolbar fades 2,000 ms after the last mouse move', { timeout: 60_000 }, async () => {
  const v = await openViewer(browser, { clock: true });
  const { page } = v;
  await connect(v, '420001');
  // From here on the page's time moves only when the test says so.
  await page.clock.pauseAt(new Date('2026-01-01T01:00:00Z'));
  const toolbar = page.locator('.floating-toolbar');
  const cls = () => toolbar.getAttribute('class');
  assert.equal(
    await toolbar.getAttribute('style'),
    'display: flex; flex-direction: column; gap: 10px;',
  );

  // No timer runs before the first move.
  await page.clock.runFor(10_000);
  assert.equal(await cls(), SHOWN);

  await page.mouse.move(300, 100);
  await page.clock.runFor(1_999);
  assert.equal(await cls(), SHOWN);
  await page.mouse.move(310, 120); // starts the wait again
  await page.clock.runFor(1_999);
  assert.equal(await cls(), SHOWN);
  await page.clock.runFor(2);
  assert.equal(await cls(), FADED);

  // Faded: faint and lower; under the pointer fully back, without the script's help.
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.floating-toolbar')).opacity === '0.1');
  const box = await toolbar.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await cls(), SHOWN); // the move itself shows it again
  await page.clock.runFor(2_001);
  assert.equal(await cls(), FADED);
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.floating-toolbar')).opacity === '1');
  assert.equal(await page.getByRole('button', { name: 'Disconnect' }).isEnabled(), true);

  // A reset keeps the faded state for the next stream screen, until the mouse moves.
  // (Buttons pressed without moving the pointer, so that no move reaches the page meanwhile.)
  await page.mouse.move(5, 5);
  await page.clock.runFor(2_001);
  assert.equal(await cls(), FADED);
  await page.getByRole('button', { name: 'Disconnect' }).dispatchEvent('click');
  await page.getByRole('button', { name: "View Someone's Screen (Client)" }).dispatchEvent('click');
  await page.locator('.pin-input').fill('420002');
  await page.getByRole('button', { name: 'Connect', exact: true }).dispatchEvent('click');
  await toolbar.waitFor();
  assert.equal(await cls(), FADED);
  await page.mouse.move(200, 200);
  assert.equal(await cls(), SHOWN);
  await v.close();
});
