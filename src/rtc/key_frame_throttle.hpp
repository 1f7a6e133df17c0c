#pragma once
// One key frame for a burst of requests for one.
#include <chrono>
#include <mutex>
#include <optional>

namespace qb::rtc {

// A viewer that cannot decode asks again and again (PLI, FIR) until a key frame reaches it, and
// every request that comes while the key frame for the first is on its way is answered by that
// key frame; another one would only add a large frame to a link that is already losing packets.
// webrtcbin's session drops a request within two round trips of the last one once it knows the
// round trip; this hold covers the short links, where that is a millisecond.
inline constexpr std::chrono::milliseconds KEY_FRAME_REQUEST_HOLD{200};

class KeyFrameThrottle {
public:
  using Clock = std::chrono::steady_clock;

  // True when a request made at `now` gets a key frame of its own: none was granted in the hold
  // before it.
  bool grant(Clock::time_point now) {
    std::lock_guard lock(m_);
    if (last_ && now - *last_ < KEY_FRAME_REQUEST_HOLD)
      return false;
    last_ = now;
    return true;
  }

private:
  std::mutex m_;
  std::optional<Clock::time_point> last_;
};

} // namespace qb::rtc
