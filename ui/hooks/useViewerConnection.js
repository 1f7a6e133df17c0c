import { STUN_SERVER_URL, signalingUrl } from '../settings.js';

// Prefers H.264 where the engine can say which codecs it receives; otherwise its defaults stay.
// The retransmission format stays with it: the engine pairs it with each H.264 format, so the
// host can resend a lost packet instead of the viewer waiting for a new key frame.
function preferH264(transceiver) {
  if (typeof RTCRtpReceiver === 'undefined' || !RTCRtpReceiver.getCapabilities) return;
  const capabilities = RTCRtpReceiver.getCapabilities('video');
  if (!capabilities) return;
  const named = (mime) => capabilities.codecs.filter((codec) => codec.mimeType.toLowerCase() === mime);
  const h264 = named('video/h264');
  if (h264.length > 0) transceiver.setCodecPreferences([...h264, ...named('video/rtx')]);
}

// A remote screen is interactive: show each frame as soon as it is decoded rather than holding
// it back to smooth out network jitter. jitterBufferTarget is the standard name, playoutDelayHint
// the one older engines know; an engine with neither keeps its default.
function playAtOnce(receiver) {
  if (!receiver) return;
  try {
    if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
    if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = 0;
  } catch (err) {
    console.warn('Could not lower the playout delay', err);
  }
}

// The viewer's signaling socket and peer connection, and the reset back to the start screen that
// the host screen's "Stop Sharing" also makes.
export function useViewerConnection(
  {
    sessionId,
    setMode,
    setSessionId,
    setConnected,
    setBusy,
    setTransferring,
    videoRef,
    socketRef,
    peerRef,
    inputChannelRef,
    fileChannelRef,
  },
  handleFileChannelMessage,
) {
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
        preferH264(transceiver);
        playAtOnce(transceiver.receiver);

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

  return { connectToHost, resetToStart };
}
