// Settings of the build: the same CMake cache entries as the backend's (QB_SIGNALING_HOST,
// QB_STUN_HOST), handed to the page build by ui/ui.cmake.
export const SIGNALING_HOST = __QB_SIGNALING_HOST__;
export const STUN_SERVER_URL = 'stun:' + __QB_STUN_HOST__;

// A "#" would make the rest of the typed text a fragment: some engines refuse such a URL, newer
// ones drop the fragment and would join another session's path. A "?" starts a query, which the
// relay never sees as part of the path ("12?456" would join "/ws/12"). Refuse both everywhere.
export function signalingUrl(sessionId) {
  const url = 'ws://' + SIGNALING_HOST + '/ws/' + sessionId;
  if (url.includes('#')) {
    throw new DOMException("The URL contains a fragment identifier ('#').", 'SyntaxError');
  }
  if (url.includes('?')) {
    throw new DOMException("The URL contains a query ('?').", 'SyntaxError');
  }
  return url;
}
