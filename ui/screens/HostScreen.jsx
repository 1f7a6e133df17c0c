import logo from '../logo.png';
import ConnectionCard from './ConnectionCard.jsx';

function HostScreen({ sessionId, onSendFile, onStop }) {
  return (
    <ConnectionCard>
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
        onClick={onSendFile}
      >
        Send File to Client
      </button>
      <button className="disconnect-btn" style={{ marginTop: '10px' }} onClick={onStop}>
        Stop Sharing
      </button>
    </ConnectionCard>
  );
}

export default HostScreen;
