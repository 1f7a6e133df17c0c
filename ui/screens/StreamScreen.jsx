// The viewer once its offer has gone out: the host's picture, and a toolbar beside (not inside)
// the video container, so pointer events over the toolbar never reach the container's handlers.
function StreamScreen({
  sessionId,
  videoRef,
  fileInputRef,
  toolbarVisible,
  transferring,
  progress,
  input,
  onFileChosen,
  onDisconnect,
}) {
  return (
    <main className="stream-container">
      <div
        style={{ width: '100%', height: '100%', outline: 'none' }}
        tabIndex={0}
        onMouseMove={input.handleMouseMove}
        onMouseDown={input.handleMouseDown}
        onMouseUp={input.handleMouseUp}
        onContextMenu={input.handleContextMenu}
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
            onChange={onFileChosen}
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
            onClick={onDisconnect}
          >
            Disconnect
          </button>
        </div>
        {transferring && <ProgressBar progress={progress} />}
      </div>
    </main>
  );
}

// One bar for the file transfer under way, in either direction.
function ProgressBar({ progress }) {
  return (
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
  );
}

export default StreamScreen;
