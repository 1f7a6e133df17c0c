import { useEffect } from 'react';

const HIDE_AFTER_MS = 2000;

// The stream screen's toolbar fades once the mouse has rested; no timer runs before the first move.
export function useToolbarAutoHide({ mode, connected, setToolbarVisible }) {
  useEffect(() => {
    if (!connected || mode !== 'client') return undefined;
    let hideTimer = null;
    const showToolbar = () => {
      setToolbarVisible(true);
      clearTimeout(hideTimer);
      hideTimer = setTimeout(() => setToolbarVisible(false), HIDE_AFTER_MS);
    };
    window.addEventListener('mousemove', showToolbar);
    return () => {
      window.removeEventListener('mousemove', showToolbar);
      clearTimeout(hideTimer);
    };
  }, [connected, mode, setToolbarVisible]);
}
