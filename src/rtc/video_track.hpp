#pragma once
// The host's one H.264 sample track ("video/h264", track ID "video").
#include "core/error.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace qb::rtc {

class VideoTrack {
public:
  virtual ~VideoTrack() = default;
  // Writes one whole access unit. Succeeds (and drops the sample) while no viewer has negotiated
  // and after the connection closed; fails when the stack refuses a sample it should send.
  virtual rt::Async<Result<>> write_sample(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                           std::chrono::milliseconds duration) = 0;
  // True once after the viewer asked for a key frame (it lost the stream or could not start it);
  // the next sample should then hold an IDR picture.
  virtual bool take_key_frame_request() { return false; }
};

} // namespace qb::rtc
