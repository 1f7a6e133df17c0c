import { useEffect, useRef, useState } from 'react';
import logo from './logo.png';
import { invoke, open } from './bridge.js';
import { STUN_SERVER_URL, signalingUrl } from './settings.js';

const CHUNK_SIZE = 65536;

const BUTTON_NAMES = { 0: 'left', 2: 'right' };

// Waits until everything queued on the channel has left its buffer; a channel that closes
// meanwhile never fires "bufferedamountlow", so closing ends the wait with an error.
function waitForDrain(channel) {
  return new Promise((resolve, reject) => {
    // A channel that closed while a slice was being read has already fired its close event.
    if (channel.readyState !== 'open') {
      reject(new Error('File channel closed'));
      return;
    }
    const onLow = () => {
      channel.removeEventListener('bufferedamountlow', onLow);
      channel.removeEventListener('close', onClose);
      resolve();
    };
    const onClose = () => {
      channel.removeEventListener('bufferedamountlow', onLow);
      channel.removeEventListener('close', onClose);
      reject(new Error('File channel closed'));
    };
    channel.addEventListener('bufferedamountlow', onLow);
    channel.addEventListener('close', onClose);
  });
}

function App() {
  const [mode, setMode] = useState('none');
  const [sessionId, setSessionId] = useState('');
  const [connected, setConnected] = useState(false);
  const [busy, setBusy] = useState(false);
  const videoRef = useRef(null);
  const [toolbarVisible, setToolbarVisible] = useState(true);
  const socketRef = useRef(null);
  const peerRef = useRef(null);
  const inputChannelRef = useRef(null);
  const fileChannelRef = useRef(null);
  const fileInputRef = useRef(null);
  const [progress, setProgress] = useState(0);
  const [transferring, setTransferring] = useState(false);
  const incomingFileRef = useRef(null);
  const incomingChunksRef = useRef([]);
  // One file at a time on a channel: each send waits for the one before it.
  const hostSendQueueRef = useRef(Promise.resolve());
  const viewerSendQueueRef = useRef(Promise.resolve());

  const beginHosting = async () => {
    setBusy(true);
    try {
      const id = await invoke('start_host');
      setSessionId(String(id));
      setMode('host');
      setConnected(true);
    } catch (err) {
      console.error(err);
      alert('Failed to start host: ' + String(err));
    } finally {
      setBusy(false);
    }
  };

  const pickAndSendFile = async () => {
    try {
      const path = await open({ multiple: false });
      if (path === null || path === undefined) return;
      const send = hostSendQueueRef.current.then(() => invoke('send_file_to_client', { path }));
      hostSendQueueRef.current = send.catch(() => {});
      await send;
    } catch (err) {
      console.error('Failed to select file:', err);
    }
  };

  const resetToStart = () => {
    if (socketRef.current) socketRef.current.close();
    if (peerRef.current) peerRef.current.close();
    // A handler of the closed session that is still running sees it is no longer current.
    socketRef.current = null;
    setConnected(false);
    setBusy(false);
    setSessionId('');
    setMode('none');
    setTransferring(false);
  };

  const failConnection = (err) => {
    console.error(err);
    alert('Failed to connect: ' + String(err));
    resetToStart();
  };

  const connectToHost = async () => {
    if (sessionId === '') return;
    setBusy(true);

    let socket;
    try {
      socket = new WebSocket(signalingUrl(sessionId));
    } catch (err) {
      // A typed text that cannot form a WebSocket URL (a "#" in it, say).
      failConnection(err);
      return;
    }
    socketRef.current = socket;
    // After a reset or a newer "Connect", this socket's handlers must leave the page alone.
    const current = () => socketRef.current === socket;

    socket.onopen = async () => {
      try {
        console.log('WebSocket connected. Initializing WebRTC...');
        const peer = new RTCPeerConnection({ iceServers: [{ urls: STUN_SERVER_URL }] });
        peerRef.current = peer;

        const inputChannel = peer.createDataChannel('input-channel');
        inputChannelRef.current = inputChannel;
        inputChannel.onopen = () => console.log('Data channel opened');

        const fileChannel = peer.createDataChannel('file-transfer');
        fileChannel.binaryType = 'arraybuffer';
        fileChannelRef.current = fileChannel;
        fileChannel.onopen = () => console.log('File Data channel opened');
        fileChannel.onmessage = handleFileChannelMessage;

        const transceiver = peer.addTransceiver('video', { direction: 'recvonly' });
        if (typeof RTCRtpReceiver !== 'undefined' && RTCRtpReceiver.getCapabilities) {
          const capabilities = RTCRtpReceiver.getCapabilities('video');
          if (capabilities) {
            const h264 = capabilities.codecs.filter(
              (codec) => codec.mimeType.toLowerCase() === 'video/h264',
            );
            if (h264.length > 0) transceiver.setCodecPreferences(h264);
          }
        }

        peer.ontrack = (event) => {
          console.log('Received remote track', event.track);
          if (videoRef.current) {
            videoRef.current.srcObject = event.streams[0] || new MediaStream([event.track]);
          }
        };

        peer.onicecandidate = (event) => {
          if (event.candidate) {
            socket.send(JSON.stringify({ candidate: event.candidate.toJSON() }));
          }
        };

        const offer = await peer.createOffer({ offerToReceiveVideo: true });
        if (!current()) return;
        await peer.setLocalDescription(offer);
        if (!current()) return;
        socket.send(JSON.stringify({ type: 'offer', sdp: offer.sdp }));

        setConnected(true);
      } catch (err) {
        // The failure of a session already ended has been reported, if at all, by its end.
        if (current()) failConnection(err);
      }
    };

    socket.onmessage = async (event) => {
      const message = JSON.parse(event.data);
      if (message.type === 'answer' && message.sdp) {
        await peerRef.current.setRemoteDescription({ type: 'answer', sdp: message.sdp });
        console.log('Remote description set.');
      } else if (message.candidate) {
        await peerRef.current.addIceCandidate(message.candidate);
        console.log('Added ICE candidate.');
      }
    };

    socket.onerror = (err) => {
      if (!current()) return;
      console.error(err);
      alert('WebSocket connection failed.');
      resetToStart();
    };
  };

  const inputChannelOpen = () =>
    inputChannelRef.current !== null && inputChannelRef.current.readyState === 'open';

  const sendInput = (message) => inputChannelRef.current.send(JSON.stringify(message));

  const handleKeyDown = (e) => {
    if (!inputChannelOpen()) return;
    e.preventDefault();
    sendInput({ type: 'keydown', key: e.key });
  };

  const handleKeyUp = (e) => {
    if (!inputChannelOpen()) return;
    e.preventDefault();
    sendInput({ type: 'keyup', key: e.key });
  };

  const toVideoCoords = (e) => {
    const video = videoRef.current;
    if (!video) return null;
    const rect = video.getBoundingClientRect();
    const videoWidth = video.videoWidth;
    const videoHeight = video.videoHeight;
    if (!videoWidth || !videoHeight || !rect.width || !rect.height) return null;
    const scale = Math.min(rect.width / videoWidth, rect.height / videoHeight);
    const w = videoWidth * scale;
    const h = videoHeight * scale;
    const offX = (rect.width - w) / 2;
    const offY = (rect.height - h) / 2;
    const px = e.clientX - rect.left - offX;
    const py = e.clientY - rect.top - offY;
    if (px < 0 || px > w || py < 0 || py > h) return null;
    return { x: px / w, y: py / h };
  };

  const handleMouseMove = (e) => {
    if (!inputChannelOpen()) return;
    const point = toVideoCoords(e);
    if (point) sendInput({ type: 'mousemove', x: point.x, y: point.y });
  };

  const buttonName = (e) => BUTTON_NAMES[e.button] || 'middle';

  const handleMouseDown = (e) => {
    if (!inputChannelOpen()) return;
    sendInput({ type: 'mousedown', button: buttonName(e) });
  };

  const handleMouseUp = (e) => {
    if (!inputChannelOpen()) return;
    sendInput({ type: 'mouseup', button: buttonName(e) });
  };

  const handleContextMenu = (e) => {
    e.preventDefault();
  };

  useEffect(() => {
    if (!connected || mode !== 'client') return undefined;
    window.addEventListener('keydown', handleKeyDown, true);
    window.addEventListener('keyup', handleKeyUp, true);
    return () => {
      window.removeEventListener('keydown', handleKeyDown, true);
      window.removeEventListener('keyup', handleKeyUp, true);
    };
  }, [connected, mode]);

  useEffect(() => {
    if (!connected || mode !== 'client') return undefined;
    let hideTimer = null;
    const showToolbar = () => {
      setToolbarVisible(true);
      clearTimeout(hideTimer);
      hideTimer = setTimeout(() => setToolbarVisible(false), 2000);
    };
    window.addEventListener('mousemove', showToolbar);
    return () => {
      window.removeEventListener('mousemove', showToolbar);
      clearTimeout(hideTimer);
    };
  }, [connected, mode]);

  const sendOneFile = async (channel, file) => {
    setTransferring(true);
    setProgress(0);
    try {
      channel.send(
        JSON.stringify({ type: 'file-start', name: file.name, size: file.size, mimeType: file.type }),
      );
      let offset = 0;
      while (offset < file.size) {
        const buffer = await file.slice(offset, offset + CHUNK_SIZE).arrayBuffer();
        if (fileChannelRef.current && channel.bufferedAmount > channel.bufferedAmountLowThreshold) {
          await waitForDrain(channel);
        }
        channel.send(buffer);
        offset += buffer.byteLength;
        setProgress(Math.min(100, Math.round((offset / file.size) * 100)));
      }
      channel.send(JSON.stringify({ type: 'file-end' }));
    } catch (err) {
      console.error('Failed to send file:', err);
    } finally {
      setTransferring(false);
      if (fileInputRef.current) fileInputRef.current.value = '';
    }
  };

  const sendFileToHost = async (e) => {
    const file = e.target.files && e.target.files[0];
    const channel = fileChannelRef.current;
    if (!file || !channel || channel.readyState !== 'open') return;
    const send = viewerSendQueueRef.current.then(() => sendOneFile(channel, file));
    viewerSendQueueRef.current = send;
    await send;
  };

  const handleFileChannelMessage = (event) => {
    const data = event.data;
    if (typeof data === 'string') {
      try {
        const message = JSON.parse(data);
        if (message.type === 'file-start') {
          incomingFileRef.current = message;
          incomingChunksRef.current = [];
          setProgress(0);
          setTransferring(true);
        } else if (message.type === 'file-end') {
          const start = incomingFileRef.current;
          if (start && incomingChunksRef.current.length > 0) {
            const blob = new Blob(incomingChunksRef.current, {
              type: start.mimeType || 'application/octet-stream',
            });
            const url = URL.createObjectURL(blob);
            const a = document.createElement('a');
            a.href = url;
            a.download = start.name || 'downloaded_file';
            a.click();
            URL.revokeObjectURL(url);
          }
          setTransferring(false);
          incomingFileRef.current = null;
          incomingChunksRef.current = [];
        }
      } catch (err) {
        console.error('Invalid text message on file channel', err);
      }
    } else if (data instanceof ArrayBuffer) {
      incomingChunksRef.current.push(data);
      const start = incomingFileRef.current;
      if (start && start.size) {
        const received = incomingChunksRef.current.reduce((sum, c) => sum + c.byteLength, 0);
        setProgress(Math.min(100, Math.round((received / start.size) * 100)));
      }
    }
  };

  return (
    <>
      {mode === 'none' && (
        <main className="connection-screen">
          <div
            className="glass-panel connect-card"
            style={{ display: 'flex', flexDirection: 'column', gap: '20px' }}
          >
            <img src={logo} alt="quill Solutions" style={{ height: '60px', width: 'auto' }} />
            <p style={{ color: 'var(--text-secondary)' }}>Choose an option</p>
            <button className="connect-btn" onClick={beginHosting} disabled={busy}>
              {busy ? 'Starting...' : 'Share My Screen (Host)'}
            </button>
            <button className="connect-btn secondary-btn" onClick={() => setMode('client')}>
              View Someone's Screen (Client)
            </button>
          </div>
        </main>
      )}

      {mode === 'host' && (
        <main className="connection-screen">
          <div className="glass-panel connect-card">
            <img
              src={logo}
              alt="quill Solutions"
              style={{ height: '50px', width: 'auto', marginBottom: '10px' }}
            />
            <h1 className="brand-title" style={{ fontSize: '1.5rem', marginTop: 0 }}>
              Host
            </h1>
            <p style={{ color: 'var(--text-secondary)' }}>Your screen is ready to share.</p>
            <div
              style={{
                margin: '20px 0',
                fontSize: '2em',
                fontWeight: 'bold',
                letterSpacing: '2px',
                color: 'var(--primary)',
              }}
            >
              {sessionId}
            </div>
            <p style={{ color: 'var(--text-secondary)', fontSize: '0.9em' }}>
              Share this Session ID and your IP address with the viewer.
            </p>
            <button
              className="connect-btn secondary-btn"
              style={{ marginTop: '10px' }}
              onClick={pickAndSendFile}
            >
              Send File to Client
            </button>
            <button className="disconnect-btn" style={{ marginTop: '10px' }} onClick={resetToStart}>
              Stop Sharing
            </button>
          </div>
        </main>
      )}

      {mode === 'client' && !connected && (
        <main className="connection-screen">
          <div className="glass-panel connect-card">
            <img src={logo} alt="quill Solutions" style={{ height: '40px', width: 'auto' }} />
            <h1 className="brand-title" style={{ fontSize: '1.5rem', marginTop: 0 }}>
              Connect to Host
            </h1>
            <input
              type="text"
              className="pin-input"
              value={sessionId}
              placeholder="Session PIN"
              maxLength={6}
              disabled={busy}
              onChange={(e) => setSessionId(e.target.value)}
            />
            <div style={{ display: 'flex', gap: '10px' }}>
              <button className="disconnect-btn" disabled={busy} onClick={() => setMode('none')}>
                Back
              </button>
              <button
                className="connect-btn"
                style={{ flex: 1 }}
                disabled={busy}
                onClick={connectToHost}
              >
                {busy ? 'Connecting...' : 'Connect'}
              </button>
            </div>
          </div>
        </main>
      )}

      {mode === 'client' && connected && (
        <main className="stream-container">
          <div
            style={{ width: '100%', height: '100%', outline: 'none' }}
            tabIndex={0}
            onMouseMove={handleMouseMove}
            onMouseDown={handleMouseDown}
            onMouseUp={handleMouseUp}
            onContextMenu={handleContextMenu}
          >
            <video ref={videoRef} className="stream-video" autoPlay playsInline muted />
          </div>
          <div
            className={'glass-panel floating-toolbar ' + (toolbarVisible ? '' : 'toolbar-fade-out')}
            style={{ display: 'flex', flexDirection: 'column', gap: '10px' }}
          >
            <div
              className="status-indicator"
              style={{ display: 'flex', alignItems: 'center', justifyContent: 'center' }}
            >
              <div className="status-dot" />
              Connected ({sessionId})
            </div>
            <div style={{ display: 'flex', gap: '10px', width: '100%' }}>
              <input
                type="file"
                ref={fileInputRef}
                style={{ display: 'none' }}
                onChange={sendFileToHost}
              />
              <button
                className="connect-btn secondary-btn"
                style={{ flex: 1, padding: '8px' }}
                disabled={transferring}
                onClick={() => fileInputRef.current && fileInputRef.current.click()}
              >
                Send File
              </button>
              <button
                className="disconnect-btn"
                style={{ flex: 1, padding: '8px' }}
                onClick={resetToStart}
              >
                Disconnect
              </button>
            </div>
            {transferring && (
              <div
                style={{
                  width: '100%',
                  backgroundColor: 'rgba(255,255,255,0.1)',
                  borderRadius: '4px',
                  marginTop: '5px',
                }}
              >
                <div
                  style={{
                    height: '4px',
                    backgroundColor: 'var(--primary)',
                    width: progress + '%',
                    transition: 'width 0.2s',
                  }}
                />
              </div>
            )}
          </div>
        </main>
      )}
    </>
  );
}

export default App;
