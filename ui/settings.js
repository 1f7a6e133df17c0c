// Settings of the build: the same CMake cache entries as the backend's (QB_SIGNALING_HOST,
// QB_STUN_HOST), handed to the page build by ui/ui.cmake.
export const SIGNALING_HOST = __QB_SIGNALING_HOST__;
export const STUN_SERVER_URL = 'stun:' + __QB_STUN_HOST__;

export function signalingUrl(sessionId) {
  return 'ws://' + SIGNALING_HOST + '/ws/' + sessionId;
}
