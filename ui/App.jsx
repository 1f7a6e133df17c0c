import { useFileTransfer } from './hooks/useFileTransfer.js';
import { useHosting } from './hooks/useHosting.js';
import { useInputCapture } from './hooks/useInputCapture.js';
import { usePageState } from './hooks/usePageState.js';
import { useToolbarAutoHide } from './hooks/useToolbarAutoHide.js';
import { useViewerConnection } from './hooks/useViewerConnection.js';
import ConnectScreen from './screens/ConnectScreen.jsx';
import HostScreen from './screens/HostScreen.jsx';
import StartScreen from './screens/StartScreen.jsx';
import StreamScreen from './screens/StreamScreen.jsx';

// Holds the page's state and draws the one screen it chooses; a screen that stops being chosen
// is unmounted, so the video and the hidden file input exist only on the stream screen.
function App() {
  const page = usePageState();
  const { sendFileToHost, handleFileChannelMessage } = useFileTransfer(page);
  const { connectToHost, resetToStart } = useViewerConnection(page, handleFileChannelMessage);
  const { beginHosting, pickAndSendFile, stopSharing } = useHosting(page, resetToStart);
  const input = useInputCapture(page);
  useToolbarAutoHide(page);

  const { mode, connected, sessionId, busy, setMode } = page;
  return (
    <>
      {mode === 'none' && (
        <StartScreen busy={busy} onHost={beginHosting} onView={() => setMode('client')} />
      )}

      {mode === 'host' && (
        <HostScreen sessionId={sessionId} onSendFile={pickAndSendFile} onStop={stopSharing} />
      )}

      {mode === 'client' && !connected && (
        <ConnectScreen
          sessionId={sessionId}
          busy={busy}
          onSessionIdChange={page.setSessionId}
          onBack={() => setMode('none')}
          onConnect={connectToHost}
        />
      )}

      {mode === 'client' && connected && (
        <StreamScreen
          sessionId={sessionId}
          videoRef={page.videoRef}
          fileInputRef={page.fileInputRef}
          toolbarVisible={page.toolbarVisible}
          transferring={page.transferring}
          progress={page.progress}
          input={input}
          onFileChosen={sendFileToHost}
          onDisconnect={resetToStart}
        />
      )}
    </>
  );
}

export default App;
