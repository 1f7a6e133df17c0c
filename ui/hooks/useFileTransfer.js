import { useRef } from 'react';

const CHUNK_SIZE = 65536;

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

// Saves a received file through a browser download.
function saveDownload(start, chunks) {
  const blob = new Blob(chunks, { type: start.mimeType || 'application/octet-stream' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = start.name || 'downloaded_file';
  a.click();
  URL.revokeObjectURL(url);
}

// The viewer's side of the file channel, both ways; the two directions share one progress bar.
export function useFileTransfer({
  fileChannelRef,
  fileInputRef,
  setProgress,
  setTransferring,
  incomingFileRef,
  incomingChunksRef,
}) {
  // One file at a time on the channel: each send waits for the one before it.
  const sendQueueRef = useRef(Promise.resolve());

  const sendOneFile = async (channel, file) => {
    setTransferring(true);
    setProgress(0);
    try {
      const start = { type: 'file-start', name: file.name, size: file.size, mimeType: file.type };
      channel.send(JSON.stringify(start));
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
    const send = sendQueueRef.current.then(() => sendOneFile(channel, file));
    sendQueueRef.current = send;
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
            saveDownload(start, incomingChunksRef.current);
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

  return { sendFileToHost, handleFileChannelMessage };
}
