// A test viewer: what the page's viewer does on the wire (offer with "input-channel",
// "file-transfer" and a receive-only H.264 video transceiver, trickle ICE), plus hooks for tests.
(() => {
  const v = {
    received: [], // signaling texts from the host, as they arrived
    files: [], // files received on "file-transfer"
    errors: [],
    pc: null,
    ws: null,
    input: null,
    file: null,
    video: null,
    localCandidates: [],
    frames: 0,
    hashFiles: true, // off for timing runs
    prepared: null,
  };
  let incoming = null;

  function setupPeer(sendSignal) {
    const pc = new RTCPeerConnection({iceServers: []});
    v.pc = pc;
    v.input = pc.createDataChannel('input-channel');
    v.file = pc.createDataChannel('file-transfer');
    v.file.binaryType = 'arraybuffer';
    v.file.onmessage = onFileMessage;
    const tr = pc.addTransceiver('video', {direction: 'recvonly'});
    const caps = RTCRtpReceiver.getCapabilities && RTCRtpReceiver.getCapabilities('video');
    if (caps) {
      const h264 = caps.codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264');
      // With their retransmission format, which the engine pairs with each of them.
      const rtx = caps.codecs.filter((c) => c.mimeType.toLowerCase() === 'video/rtx');
      if (h264.length) tr.setCodecPreferences([...h264, ...rtx]);
    }
    pc.ontrack = (e) => {
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      document.body.appendChild(video);
      video.srcObject = e.streams[0] || new MediaStream([e.track]);
      v.video = video;
      const count = () => {
        v.frames++;
        video.requestVideoFrameCallback(count);
      };
      video.requestVideoFrameCallback(count);
      video.play().catch((err) => v.errors.push('play: ' + err));
    };
    pc.onicecandidate = (e) => {
      if (e.candidate) {
        v.localCandidates.push(e.candidate.toJSON());
        if (sendSignal) sendSignal(JSON.stringify({candidate: e.candidate.toJSON()}));
      }
    };
    return pc;
  }

  function onFileMessage(e) {
    if (typeof e.data === 'string') {
      const msg = JSON.parse(e.data);
      if (msg.type === 'file-start') {
        incoming = {start: e.data, chunks: [], sizes: []};
      } else if (msg.type === 'file-end') {
        const done = incoming || {start: null, chunks: [], sizes: []};
        incoming = null;
        const total = done.sizes.reduce((a, b) => a + b, 0);
        const all = new Uint8Array(total);
        let off = 0;
        for (const c of done.chunks) {
          all.set(new Uint8Array(c), off);
          off += c.byteLength;
        }
        // When the end arrived, before any hashing: what timing runs measure to.
        const record = {start: done.start, end: e.data, size: total, sizes: done.sizes, receivedAt: Date.now()};
        if (!v.hashFiles) {
          v.files.push(record);
          return;
        }
        crypto.subtle.digest('SHA-256', all).then((h) => {
          record.sha256 = hex(h);
          v.files.push(record);
        });
      }
    } else if (incoming) {
      incoming.chunks.push(e.data);
      incoming.sizes.push(e.data.byteLength);
    }
  }

  function hex(buf) {
    return Array.from(new Uint8Array(buf)).map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  // Joins a host through the relay at `url`.
  // Connecting again starts over: new socket, new peer connection, new channels.
  v.connect = (url) => new Promise((resolve, reject) => {
    if (v.ws) v.ws.close();
    if (v.pc) v.pc.close();
    v.received = [];
    const ws = new WebSocket(url);
    v.ws = ws;
    ws.onerror = () => reject(new Error('WebSocket connection failed.'));
    ws.onmessage = async (e) => {
      v.received.push(e.data);
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      try {
        if (msg.type === 'answer' && msg.sdp) {
          await v.pc.setRemoteDescription({type: 'answer', sdp: msg.sdp});
        } else if (msg.candidate) {
          await v.pc.addIceCandidate(msg.candidate);
        }
      } catch (err) {
        v.errors.push(String(err));
      }
    };
    ws.onopen = async () => {
      const pc = setupPeer((text) => ws.send(text));
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      ws.send(JSON.stringify({type: 'offer', sdp: pc.localDescription.sdp}));
      resolve(true);
    };
  });

  // Without a relay: the offer for the test to carry, then the answer and candidates it brings back.
  v.offerDirect = async () => {
    const pc = setupPeer(null);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return pc.localDescription.sdp;
  };
  v.acceptAnswer = async (sdp) => {
    await v.pc.setRemoteDescription({type: 'answer', sdp});
    return true;
  };
  v.addCandidate = async (init) => {
    await v.pc.addIceCandidate(init);
    return true;
  };

  const opened = (ch) => new Promise((resolve) => {
    if (ch.readyState === 'open') resolve(true);
    else ch.addEventListener('open', () => resolve(true), {once: true});
  });
  v.waitOpen = () => Promise.all([opened(v.input), opened(v.file)]).then(() => true);

  v.sendInput = (events) => {
    for (const e of events) v.input.send(JSON.stringify(e));
    return true;
  };

  // Bytes of a test file: a simple generator, so both sides can make the same content.
  v.makeBytes = (size, seed) => {
    const out = new Uint8Array(size);
    let x = seed >>> 0 || 1;
    for (let i = 0; i < size; i++) {
      x ^= x << 13;
      x >>>= 0;
      x ^= x >>> 17;
      x ^= x << 5;
      x >>>= 0;
      out[i] = x & 0xff;
    }
    return out;
  };

  // Sends a file the way the page's sender does: 64 KiB chunks, each after the buffer drained.
  v.prepareFile = (size, seed) => {
    v.prepared = {size, seed, bytes: v.makeBytes(size, seed)};
    return true;
  };
  v.sendFile = async (name, size, seed) => {
    const p = v.prepared;
    const bytes = p && p.size === size && p.seed === seed ? p.bytes : v.makeBytes(size, seed);
    const ch = v.file;
    ch.send(JSON.stringify({type: 'file-start', name, size, mimeType: ''}));
    const started = performance.now();
    for (let off = 0; off < size; off += 65536) {
      if (ch.bufferedAmount > ch.bufferedAmountLowThreshold) {
        await new Promise((r) => ch.addEventListener('bufferedamountlow', r, {once: true}));
      }
      ch.send(bytes.slice(off, Math.min(off + 65536, size)));
    }
    ch.send(JSON.stringify({type: 'file-end'}));
    const seconds = (performance.now() - started) / 1000;
    if (!v.hashFiles) return {seconds};
    return {sha256: hex(await crypto.subtle.digest('SHA-256', bytes)), seconds};
  };

  v.inboundFrames = async () => {
    let decoded = 0;
    let plis = 0;
    let firs = 0;
    const stats = await v.pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        decoded = s.framesDecoded || 0;
        plis = s.pliCount || 0;
        firs = s.firCount || 0;
      }
    });
    return {decoded, rendered: v.frames, width: v.video ? v.video.videoWidth : 0, plis, firs};
  };

  v.state = () => ({
    pc: v.pc ? v.pc.connectionState : 'none',
    ice: v.pc ? v.pc.iceConnectionState : 'none',
    input: v.input ? v.input.readyState : 'none',
    file: v.file ? v.file.readyState : 'none',
    errors: v.errors,
  });

  window.viewer = v;
})();

// The anchor: two Chromium peer connections on the same path, one 64 KiB-chunked transfer with the
// host sender's flow-control rule (wait in 50 ms steps while more than 5 MiB are buffered).
window.anchorTransfer = async (size) => {
  const a = new RTCPeerConnection({iceServers: []});
  const b = new RTCPeerConnection({iceServers: []});
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const ch = a.createDataChannel('file-transfer');
  let got = 0;
  const done = new Promise((resolve) => {
    b.ondatachannel = (e) => {
      e.channel.binaryType = 'arraybuffer';
      e.channel.onmessage = (m) => {
        got += m.data.byteLength;
        if (got >= size) resolve(performance.now());
      };
    };
  });
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  await new Promise((r) => (ch.readyState === 'open' ? r() : (ch.onopen = r)));
  const chunk = new Uint8Array(65536);
  const start = performance.now();
  for (let off = 0; off < size; off += 65536) {
    while (ch.bufferedAmount > 5242880) await new Promise((r) => setTimeout(r, 50));
    ch.send(chunk.subarray(0, Math.min(65536, size - off)));
  }
  const end = await done;
  a.close();
  b.close();
  return (end - start) / 1000;
};
