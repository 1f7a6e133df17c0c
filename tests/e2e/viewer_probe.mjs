// Scripts evaluated in the viewer's page to read the decoded picture, and helpers around them.

// Mean colour of small squares of the current video frame, drawn into a canvas at full size.
export function sampleScript(points, radius = 6) {
  return `(() => {
    const v = document.querySelector('video.stream-video');
    if (!v || !v.videoWidth || !v.videoHeight) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0, c.width, c.height);
    const r = ${radius};
    const out = ${JSON.stringify(points)}.map(([x, y]) => {
      const d = g.getImageData(x - r, y - r, 2 * r + 1, 2 * r + 1).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) { sum[0] += d[i]; sum[1] += d[i + 1]; sum[2] += d[i + 2]; }
      const n = d.length / 4;
      return sum.map((s) => Math.round(s / n));
    });
    return { width: v.videoWidth, height: v.videoHeight, colours: out };
  })()`;
}

// The grid the X probe's "pattern" draws: 4 columns x 2 rows.
export const GRID = [0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff, 0x000000];

export function rgb(hex) {
  return [(hex >> 16) & 255, (hex >> 8) & 255, hex & 255];
}

// Points that pin the grid down: each cell's centre and a point 24 px either side of each inner
// edge, with the colour expected there.
export function gridPoints(width = 1920, height = 1080) {
  const cw = width / 4;
  const ch = height / 2;
  const points = [];
  for (let i = 0; i < 8; i++) {
    const cx = (i % 4) * cw;
    const cy = Math.floor(i / 4) * ch;
    points.push({ at: [cx + cw / 2, cy + ch / 2], want: GRID[i] });
    points.push({ at: [cx + 24, cy + 24], want: GRID[i] });
    points.push({ at: [cx + cw - 24, cy + ch - 24], want: GRID[i] });
  }
  return points;
}

export function colourClose(got, want, tolerance = 48) {
  return got.every((v, i) => Math.abs(v - want[i]) <= tolerance);
}

// Installs a per-frame reader of the X probe's counter (16 bits over 64 px blocks, the complement
// below) on the viewer's video. For each new value window.__qbFrames collects the frame's own
// times from requestVideoFrameCallback, on the page's performance.now() clock:
// [value, receiveTime, presentationTime, expectedDisplayTime, processingDuration (ms)].
// window.__qbFrameCount counts the callbacks, window.__qbBadFrames those whose counter did not read.
export const COUNTER_READER = `(() => {
  const v = document.querySelector('video.stream-video');
  if (!v || !v.requestVideoFrameCallback) return false;
  const BITS = 16, BLOCK = 64;
  const c = document.createElement('canvas');
  c.width = BITS * BLOCK; c.height = 2 * BLOCK;
  const g = c.getContext('2d', { willReadFrequently: true });
  window.__qbFrames = [];
  window.__qbFrameCount = 0;
  window.__qbBadFrames = 0;
  let last = -1;
  const luma = (d, x, y) => {
    let s = 0, n = 0;
    for (let dy = -8; dy <= 8; dy += 4) for (let dx = -8; dx <= 8; dx += 4) {
      const i = ((y + dy) * c.width + (x + dx)) * 4;
      s += 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2]; n++;
    }
    return s / n;
  };
  const onFrame = (now, m) => {
    window.__qbFrameCount++;
    g.drawImage(v, 0, 0, c.width, c.height, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let value = 0, ok = true;
    for (let i = 0; i < BITS; i++) {
      const x = i * BLOCK + BLOCK / 2;
      const a = luma(d, x, BLOCK / 2) > 128, b = luma(d, x, BLOCK + BLOCK / 2) > 128;
      if (a === b) { ok = false; break; }
      value = (value << 1) | (a ? 1 : 0);
    }
    if (!ok) window.__qbBadFrames++;
    else if (value !== last) {
      const processing = m.processingDuration === undefined ? NaN : m.processingDuration * 1000;
      const received = m.receiveTime === undefined ? NaN : m.receiveTime;
      window.__qbFrames.push([value, received, m.presentationTime, m.expectedDisplayTime, processing]);
      last = value;
    }
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
  return true;
})()`;

export function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// CLOCK_MONOTONIC in ms: libuv reads that clock for hrtime on Linux, as the X probe does.
export const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

// The page's frame times are on its performance.now() clock, whose origin is the page's start.
// Both it and the probe's stamps are on this machine's monotonic time, so one constant offset
// maps the page onto CLOCK_MONOTONIC. It is measured by DevTools round trips: performance.now()
// read in the page lies between our monotonic readings before and after, so the midpoint is off
// by at most half the round trip; the shortest of several round trips is kept.
export async function pageClock(page, rounds = 25) {
  let best = null;
  for (let i = 0; i < rounds; i++) {
    const before = monotonicMs();
    const pageNow = await page.eval('performance.now()');
    const after = monotonicMs();
    if (!best || after - before < best.roundTrip) best = { offset: (before + after) / 2 - pageNow, roundTrip: after - before };
  }
  return best;
}
