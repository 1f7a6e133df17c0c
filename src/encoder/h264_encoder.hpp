#pragma once
// H.264 encoding of NV12 frames into Annex-B byte streams.
#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qb {

class H264Encoder {
public:
  virtual ~H264Encoder() = default;
  // Encodes one NV12 frame (timestamp in 100-ns units); returns the Annex-B bytes the encoder
  // produced during this call, possibly none.
  virtual Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12,
                                                   std::int64_t timestamp) = 0;
  // Makes the next encoded frame an IDR picture (with its parameter sets), for a viewer that lost
  // the stream or joined late.
  virtual void request_key_frame() = 0;
  // The next frame is the same picture as the last one, sent again to keep the stream moving: what
  // is already coded as finely as the rate control aims for is skipped, the rest sharpened, so a
  // still picture costs a dozen bytes once it is sharp (a key-frame request still wins).
  virtual void next_frame_is_repeat() = 0;
  // Only rows [top, bottom) of the next frame differ from the frame encoded last, so the encoder
  // may spare itself a look at the others. Without it every row of the next frame counts as new.
  virtual void next_frame_changed_rows(std::uint32_t top, std::uint32_t bottom) = 0;

  // The platform's encoder; "No encoder found" when none can be opened.
  static Result<std::unique_ptr<H264Encoder>> create(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate);
};

// What the video task's console lines call the platform's encoder, so the log says what really
// encodes.
struct H264EncoderNames {
  // "Media Foundation H.264 Encoder" gives "Started sending desktop frames ({}x{}) via Media
  // Foundation H.264 Encoder...".
  std::string_view sending_via;
  // "Hardware Encoder" gives "Failed to initialize Hardware Encoder: {}".
  std::string_view failed;
};
H264EncoderNames h264_encoder_names();

} // namespace qb
