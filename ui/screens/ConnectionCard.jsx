// The card that the start, host and connect screens are drawn on.
function ConnectionCard({ style, children }) {
  return (
    <main className="connection-screen">
      <div className="glass-panel connect-card" style={style}>
        {children}
      </div>
    </main>
  );
}

export default ConnectionCard;
