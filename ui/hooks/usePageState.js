import { useRef, useState } from 'react';

// Every piece of the page's state, declared in one place and in this order: the browser tests
// read the hooks of App by position. The behaviour hooks take what they need from the result.
export function usePageState() {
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

  return {
    mode,
    setMode,
    sessionId,
    setSessionId,
    connected,
    setConnected,
    busy,
    setBusy,
    videoRef,
    toolbarVisible,
    setToolbarVisible,
    socketRef,
    peerRef,
    inputChannelRef,
    fileChannelRef,
    fileInputRef,
    progress,
    setProgress,
    transferring,
    setTransferring,
    incomingFileRef,
    incomingChunksRef,
  };
}
