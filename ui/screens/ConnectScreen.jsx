import logo from '../logo.png';
import ConnectionCard from './ConnectionCard.jsx';

// The viewer before its offer has gone out: the host's session ID is typed here.
function ConnectScreen({ sessionId, busy, onSessionIdChange, onBack, onConnect }) {
  return (
    <ConnectionCard>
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
        onChange={(e) => onSessionIdChange(e.target.value)}
      />
      <div style={{ display: 'flex', gap: '10px' }}>
        <button className="disconnect-btn" disabled={busy} onClick={onBack}>
          Back
        </button>
        <button className="connect-btn" style={{ flex: 1 }} disabled={busy} onClick={onConnect}>
          {busy ? 'Connecting...' : 'Connect'}
        </button>
      </div>
    </ConnectionCard>
  );
}

export default ConnectScreen;
