// With nothing listening at the signaling host, "Connect" ends in the socket's error.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openViewer } from './support.mjs';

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
