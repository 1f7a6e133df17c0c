import { useRef } from 'react';
import { invoke, open } from '../bridge.js';

// The host role: the backend does the work, the page only starts and stops it and hands it files
// to send.
export function useHosting({ setBusy, setSessionId, setMode, setConnected }, resetToStart) {
  // One file at a time on the channel: each send waits for the one before it.
  const sendQueueRef = useRef(Promise.resolve());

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
      const send = sendQueueRef.current.then(() => invoke('send_file_to_client', { path }));
      sendQueueRef.current = send.catch(() => {});
      await send;
    } catch (err) {
      console.error('Failed to select file:', err);
    }
  };

  // The page goes back to its start screen at once; the backend ends the viewer's session and
  // leaves the relay meanwhile. A later start_host waits for that to finish.
  const stopSharing = async () => {
    resetToStart();
    try {
      await invoke('stop_host');
    } catch (err) {
      console.error(err);
      alert('Failed to stop sharing: ' + String(err));
    }
  };

  return { beginHosting, pickAndSendFile, stopSharing };
}
