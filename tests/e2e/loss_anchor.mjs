// The anchor of the loss benchmark, evaluated in the viewer's page.

// The anchor: the X probe's counter picture (16 bits over 64 px blocks, the complement below,
// 24 moving stripes, a new frame every 1/60 s) drawn on a 1920x1080 canvas and sent from one peer
// connection of the page to another, H.264 constrained baseline at 2.5 Mbit/s with its rtx.
export const ANCHOR = `(async () => {
  const W = 1920, H = 1080, BITS = 16, BLOCK = 64, STRIPES = 24;
  const GRID = ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#00ffff', '#ff00ff'];
  const canvas = document.createElement('canvas');
  canvas.width = W; canvas.height = H;
  const g = canvas.getContext('2d');
  g.fillStyle = '#808080';
  g.fillRect(0, 0, W, H);
  let frame = 0, timer = null;
  const draw = () => {
    frame++;
    const top = 2 * BLOCK, sw = Math.ceil(W / STRIPES), shift = (frame * 7) % sw;
    for (let i = -1; i < STRIPES; i++) {
      g.fillStyle = GRID[(i + 1 + Math.floor(frame / 30)) % 6];
      g.fillRect(i * sw + shift, top, sw, H - top);
    }
    const value = frame & 0xffff;
    for (let i = 0; i < BITS; i++) {
      const bit = (value >> (BITS - 1 - i)) & 1;
      g.fillStyle = bit ? '#ffffff' : '#000000';
      g.fillRect(i * BLOCK, 0, BLOCK, BLOCK);
      g.fillStyle = bit ? '#000000' : '#ffffff';
      g.fillRect(i * BLOCK, BLOCK, BLOCK, BLOCK);
    }
  };
  draw();
  const a = new RTCPeerConnection({ iceServers: [] });
  const b = new RTCPeerConnection({ iceServers: [] });
  // Each side's description once its candidates are all in it: no candidate comes too early.
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
  });
  const track = canvas.captureStream(30).getVideoTracks()[0];
  const tr = a.addTransceiver(track, { direction: 'sendonly' });
  const codecs = RTCRtpSender.getCapabilities('video').codecs;
  const h264 = codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264' &&
    /packetization-mode=1/.test(c.sdpFmtpLine || '') && /profile-level-id=42e01f/.test(c.sdpFmtpLine || ''));
  const rtx = codecs.filter((c) => c.mimeType.toLowerCase() === 'video/rtx');
  if (!h264.length) throw new Error('no H.264 42e01f among the sender codecs');
  tr.setCodecPreferences([...h264, ...rtx]);
  const shown = new Promise((resolve) => {
    b.ontrack = (e) => {
      const v = document.createElement('video');
      v.muted = true; v.autoplay = true; v.playsInline = true;
      v.srcObject = new MediaStream([e.track]);
      document.body.appendChild(v);
      v.play().catch(() => {});
      resolve(v);
    };
  });
  await a.setLocalDescription(await a.createOffer());
  await gathered(a);
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await gathered(b);
  await a.setRemoteDescription(b.localDescription);
  const params = tr.sender.getParameters();
  params.encodings = params.encodings && params.encodings.length ? params.encodings : [{}];
  params.encodings[0].maxBitrate = 2500000;
  params.encodings[0].maxFramerate = 30;
  await tr.sender.setParameters(params);
  window.anchor = {
    a, b,
    start() { if (!timer) timer = setInterval(draw, 1000 / 60); return true; },
    stop() { clearInterval(timer); timer = null; return true; },
    codec: () => (b.remoteDescription.sdp.match(/a=rtpmap:\\d+ [^\\r\\n]+/g) || []).join(' '),
  };
  window.anchor.start();
  const v = await shown;
  while (!v.videoWidth) await new Promise((r) => setTimeout(r, 100));
  window.anchor.stop();
  return { width: v.videoWidth, height: v.videoHeight };
})()`;

