// The host's end of the wire, in a plain page: answers each offer, receives "input-channel" and
// "file-transfer", and sends files to the viewer when asked. Evaluated by support.mjs.
window.peerHost = (() => {
  const state = { localCandidates: 0, remoteCandidates: 0, offers: 0, input: [], fileMessages: [], files: [], channels: {}, log: [] };
  let socket = null;
  let pc = null;
  let fileChannel = null;
  let current = null;
  let closeFileChannelAfterChunks = 0;

  const b64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

  function onFileMessage(event) {
    if (typeof event.data === 'string') {
      state.fileMessages.push({ text: event.data });
      const msg = JSON.parse(event.data);
      if (msg.type === 'file-start') current = { start: event.data, chunks: [] };
      else if (msg.type === 'file-end' && current) {
        state.files.push(current);
        current = null;
      }
    } else {
      const bytes = new Uint8Array(event.data);
      state.fileMessages.push({ binary: bytes.length });
      if (current) current.chunks.push(bytes);
      if (closeFileChannelAfterChunks > 0 && --closeFileChannelAfterChunks === 0) {
        fileChannel.close();
      }
    }
  }

  function startVideo(transceiver, { width, height }) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    let frame = 0;
    const draw = () => {
      const g = ctx.createLinearGradient(0, 0, width, height);
      g.addColorStop(0, '#1e3a8a');
      g.addColorStop(1, '#0f766e');
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = '#f8fafc';
      ctx.font = `${Math.round(height / 12)}px sans-serif`;
      ctx.fillText('Host desktop ' + frame++, width / 10, height / 2);
    };
    draw();
    setInterval(draw, 100);
    const track = canvas.captureStream(30).getVideoTracks()[0];
    transceiver.direction = 'sendonly';
    return transceiver.sender.replaceTrack(track);
  }

  async function answer(sdp, video) {
    state.offers++;
    if (pc) pc.close();
    pc = new RTCPeerConnection();
    pc.onicecandidate = (e) => {
      if (e.candidate) {
        state.localCandidates++;
        socket.send(JSON.stringify({ candidate: e.candidate.toJSON() }));
      }
    };
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.binaryType = 'arraybuffer';
      state.channels[ch.label] = ch;
      if (ch.label === 'file-transfer') {
        fileChannel = ch;
        ch.onmessage = onFileMessage;
      } else {
        ch.onmessage = (m) => state.input.push(m.data);
      }
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    state.offerSdp = sdp;
    if (video) await startVideo(pc.getTransceivers()[0], video);
    const desc = await pc.createAnswer();
    await pc.setLocalDescription(desc);
    socket.send(JSON.stringify({ sdp: desc.sdp, type: 'answer' }));
  }

  return {
    start(url, video) {
      return new Promise((resolve, reject) => {
        socket = new WebSocket(url);
        socket.onopen = () => resolve();
        socket.onerror = () => reject(new Error('relay unreachable at ' + url));
        socket.onmessage = async (event) => {
          const msg = JSON.parse(event.data);
          if (msg.type === 'offer') await answer(msg.sdp, video);
          else if (msg.candidate && pc) {
            state.remoteCandidates++;
            await pc.addIceCandidate(msg.candidate).catch((e) => state.log.push(String(e)));
          }
        };
      });
    },
    summary() {
      const ready = {};
      for (const [label, ch] of Object.entries(state.channels)) ready[label] = ch.readyState;
      return {
        offers: state.offers,
        localCandidates: state.localCandidates,
        remoteCandidates: state.remoteCandidates,
        iceState: pc ? pc.iceConnectionState : 'none',
        offerSdp: state.offerSdp || '',
        input: state.input.map((t) => JSON.parse(t)),
        inputTexts: state.input.slice(),
        fileMessages: state.fileMessages.slice(),
        files: state.files.map((f) => {
          const size = f.chunks.reduce((n, c) => n + c.length, 0);
          const all = new Uint8Array(size);
          let at = 0;
          for (const c of f.chunks) {
            all.set(c, at);
            at += c.length;
          }
          return { start: f.start, chunkSizes: f.chunks.map((c) => c.length), base64: b64(all) };
        }),
        ready,
        log: state.log.slice(),
      };
    },
    // Each message: {text} or {base64} (one binary message).
    async send(messages) {
      const ch = fileChannel;
      ch.bufferedAmountLowThreshold = 1 << 20;
      for (const m of messages) {
        if (ch.bufferedAmount > 4 << 20) {
          await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
        }
        if ('text' in m) ch.send(m.text);
        else ch.send(unb64(m.base64));
      }
    },
    clearInput() {
      state.input.length = 0;
    },
    closeFileChannelAfter(chunks) {
      closeFileChannelAfterChunks = chunks;
    },
  };
})();
