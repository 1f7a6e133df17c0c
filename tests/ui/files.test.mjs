// File transfer in both directions on "file-transfer", against a peer through the relay: bytes
// identical, progress to 100, empty files, a restart by a second "file-start", one file at a time,
// and a send that fails part-way.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  connect,
  launchBrowser,
  openPeerHost,
  openViewer,
  testBytes,
  toBase64,
  waitForConsole,
} from './support.mjs';

const T = { timeout: 120_000 };
let browser;
let host;
let v;

before(async () => {
  browser = await launchBrowser();
  host = await openPeerHost(browser, '530001');
  v = await openViewer(browser);
  const opened = waitForConsole(v, 'File Data channel opened');
  await connect(v, '530001');
  await opened;
  await host.waitFor(() => window.peerHost.summary().ready['file-transfer'] === 'open');
});
after(async () => {
  await browser.close();
  rmSync(dir, { recursive: true, force: true });
});

const sendFileButton = () => v.page.getByRole('button', { name: 'Send File', exact: true });
const progressBars = () => v.page.locator('.floating-toolbar > div:nth-child(3)').count();
const takeProgress = () => v.page.evaluate(() => window.__qbProgressSeen.splice(0));
const idle = async () => {
  await v.page.waitForFunction(
    () => !document.querySelector('.floating-toolbar > div:nth-child(3)'),
    null,
    { timeout: 30_000 },
  );
  assert.equal(await sendFileButton().isEnabled(), true);
};
// Real files on disk, so that the web view gives each its own media type.
const dir = mkdtempSync(join(tmpdir(), 'qb-ui-files-'));
const pick = async ({ name, buffer }) => {
  const path = join(dir, name);
  writeFileSync(path, buffer);
  await v.page.locator('input[type=file]').setInputFiles(path);
};
const hostFiles = async (count) => {
  await host.waitFor((n) => window.peerHost.summary().files.length >= n, count, 60_000);
  return (await host.state()).files;
};

test('viewer to host: bytes, chunks, start and end messages, progress', T, async () => {
  const cases = [
    { name: 'one-over.qbx', mimeType: '', size: 65_537, chunks: [65_536, 1] },
    { name: 'notes.txt', mimeType: 'text/plain', size: 300_000, chunks: [65_536, 65_536, 65_536, 65_536, 37_856] },
    { name: 'exact.png', mimeType: 'image/png', size: 131_072, chunks: [65_536, 65_536] },
    { name: 'empty.txt', mimeType: 'text/plain', size: 0, chunks: [] },
  ];
  let count = 0;
  for (const c of cases) {
    const buffer = testBytes(c.size, count + 7);
    await takeProgress();
    await pick({ name: c.name, buffer });
    const got = (await hostFiles(++count))[count - 1];
    assert.equal(got.start, JSON.stringify({ type: 'file-start', name: c.name, size: c.size, mimeType: c.mimeType }));
    assert.deepEqual(got.chunkSizes, c.chunks, c.name);
    assert.equal(got.base64, toBase64(buffer), c.name);
    await idle();
    const seen = await takeProgress();
    const state = await v.appState();
    assert.equal(state.transferring, false);
    if (c.size > 0) {
      assert.equal(state.progress, 100, c.name);
      assert.ok(seen.length > 0 && seen.every((w) => /^\d+%$/.test(w)), `${c.name}: ${seen}`);
    }
    // 65,536 of 65,537 bytes already rounds to 100 while the last byte is still to go.
    if (c.size === 65_537) assert.ok(seen.includes('100%'), `${c.name}: ${seen}`);
    // The same file can be picked again once a send is over.
    assert.equal(await v.page.locator('input[type=file]').inputValue(), '');
  }
  const texts = (await host.state()).fileMessages.filter((m) => m.text).map((m) => m.text);
  assert.equal(texts.filter((t) => t === '{"type":"file-end"}').length, cases.length);
  // The empty file: its start message, then at once its end message.
  const all = (await host.state()).fileMessages;
  const emptyAt = all.findIndex((m) => m.text && m.text.includes('empty.txt'));
  assert.deepEqual(all[emptyAt + 1], { text: '{"type":"file-end"}' });
});

test('viewer to host: a second send waits for the one running', T, async () => {
  const before = (await host.state()).files.length;
  const big = testBytes(3 << 20, 99);
  const small = testBytes(1000, 98);
  await pick({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: big });
  await pick({ name: 'small.bin', mimeType: 'application/octet-stream', buffer: small });
  const files = (await hostFiles(before + 2)).slice(before);
  assert.deepEqual(
    files.map((f) => JSON.parse(f.start).name),
    ['big.bin', 'small.bin'],
  );
  assert.equal(files[0].base64, toBase64(big));
  assert.equal(files[1].base64, toBase64(small));
  // Never interleaved: each start is followed by its own chunks and end.
  const msgs = (await host.state()).fileMessages;
  const startBig = msgs.findIndex((m) => m.text && m.text.includes('big.bin'));
  const startSmall = msgs.findIndex((m) => m.text && m.text.includes('small.bin'));
  const endBig = msgs.findIndex((m, i) => i > startBig && m.text === '{"type":"file-end"}');
  assert.ok(endBig < startSmall, `end of big at ${endBig}, start of small at ${startSmall}`);
  await idle();
});

// Host-side messages for one file.
const start = (fields) => ({ text: JSON.stringify({ type: 'file-start', ...fields }) });
const END = { text: '{"type":"file-end"}' };
const chunks = (bytes, size = 65_536) => {
  const out = [];
  for (let i = 0; i < bytes.length; i += size) out.push({ base64: toBase64(bytes.subarray(i, i + size)) });
  return out;
};

async function download(messages) {
  const pending = v.page.waitForEvent('download', { timeout: 30_000 });
  await host.send(messages);
  const d = await pending;
  return { name: d.suggestedFilename(), bytes: readFileSync(await d.path()) };
}

test('host to viewer: saved as a download, byte for byte, progress to 100', T, async () => {
  const bytes = testBytes(200_000, 5);
  await takeProgress();
  const d = await download([
    start({ name: 'report.pdf', size: bytes.length, mimeType: 'application/pdf' }),
    ...chunks(bytes),
    END,
  ]);
  assert.equal(d.name, 'report.pdf');
  assert.ok(d.bytes.equals(bytes));
  await idle();
  assert.ok((await takeProgress()).length > 0); // the bar was up
  assert.equal((await v.appState()).progress, 100);
});

test('host to viewer: a second file-start drops the first file', T, async () => {
  const first = testBytes(100_000, 11);
  const second = testBytes(70_000, 12);
  const d = await download([
    start({ name: 'first.bin', size: first.length, mimeType: '' }),
    ...chunks(first).slice(0, 1),
    start({ name: 'second.bin', size: second.length, mimeType: '' }),
    ...chunks(second),
    END,
  ]);
  assert.equal(d.name, 'second.bin');
  assert.ok(d.bytes.equals(second));
  await idle();
});

test('host to viewer: empty, nameless, stray and malformed messages', T, async () => {
  const stray = testBytes(5_000, 21);
  const real = testBytes(1_234, 22);
  const before = v.log.console.length;
  // An empty file, unknown types, chunks without a start and text that is not JSON save nothing;
  // the first download is the nameless file after them.
  const d = await download([
    start({ name: 'empty.bin', size: 0, mimeType: 'text/plain' }),
    END,
    { text: '{"type":"hello"}' },
    { text: 'not json' },
    ...chunks(stray),
    END,
    start({ size: real.length }),
    ...chunks(real),
    END,
  ]);
  assert.equal(d.name, 'downloaded_file');
  assert.ok(d.bytes.equals(real));
  const invalid = v.log.console.slice(before).filter((c) => c.text.startsWith('Invalid text message on file channel'));
  assert.equal(invalid.length, 1);
  assert.equal(invalid[0].type, 'error');
  assert.equal(invalid[0].args, 2);
  await idle();
});

// Last: it closes the channel.
test('a send that fails part-way clears the progress and logs the error', T, async () => {
  await host.page.evaluate(() => window.peerHost.closeFileChannelAfter(2));
  const failed = v.page.waitForEvent('console', {
    predicate: (m) => m.text().startsWith('Failed to send file:'),
    timeout: 30_000,
  });
  // Large enough that the close lands long before the last chunk, even on a loaded machine.
  await pick({ name: 'cut.bin', mimeType: '', buffer: testBytes(16 << 20, 3) });
  const msg = await failed;
  assert.equal(msg.type(), 'error');
  assert.equal(msg.args().length, 2);
  await idle();
  assert.equal(await progressBars(), 0);
});
