import logo from '../logo.png';
import ConnectionCard from './ConnectionCard.jsx';

function StartScreen({ busy, onHost, onView }) {
  return (
    <ConnectionCard style={{ display: 'flex', flexDirection: 'column', gap: '20px' }}>
      <img src={logo} alt="quill Solutions" style={{ height: '60px', width: 'auto' }} />
      <p style={{ color: 'var(--text-secondary)' }}>Choose an option</p>
      <button className="connect-btn" onClick={onHost} disabled={busy}>
        {busy ? 'Starting...' : 'Share My Screen (Host)'}
      </button>
      <button className="connect-btn secondary-btn" onClick={onView}>
        View Someone's Screen (Client)
      </button>
    </ConnectionCard>
  );
}

export default StartScreen;
