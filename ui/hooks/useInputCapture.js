import { useEffect } from 'react';

const BUTTON_NAMES = { 0: 'left', 2: 'right' };

const buttonName = (e) => BUTTON_NAMES[e.button] || 'middle';

// Maps a pointer position onto the picture, which the video draws scaled to fit and centred; the
// bars beside it give null, the picture's edges belong to it.
export function toVideoCoords(video, e) {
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
}

// The viewer's keyboard and mouse as messages on the input channel. Nothing is sent, and keys keep
// their default action, until that channel is open.
export function useInputCapture({ mode, connected, videoRef, inputChannelRef }) {
  const inputChannelOpen = () =>
    inputChannelRef.current !== null && inputChannelRef.current.readyState === 'open';

  const sendInput = (message) => inputChannelRef.current.send(JSON.stringify(message));

  // Keys are taken on the window in the capture phase, before any element of the page sees them.
  useEffect(() => {
    if (!connected || mode !== 'client') return undefined;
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
    window.addEventListener('keydown', handleKeyDown, true);
    window.addEventListener('keyup', handleKeyUp, true);
    return () => {
      window.removeEventListener('keydown', handleKeyDown, true);
      window.removeEventListener('keyup', handleKeyUp, true);
    };
  }, [connected, mode]);

  const handleMouseMove = (e) => {
    if (!inputChannelOpen()) return;
    const point = toVideoCoords(videoRef.current, e);
    if (point) sendInput({ type: 'mousemove', x: point.x, y: point.y });
  };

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

  return { handleMouseMove, handleMouseDown, handleMouseUp, handleContextMenu };
}
