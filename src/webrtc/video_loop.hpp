#pragma once
// The per-session video task: capture, convert, encode and write one sample every 33 ms.
#include "core/error.hpp"
#include "encoder/h264_encoder.hpp"
#include "platform/desktop_capturer.hpp"
#include "rtc/video_track.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace qb::webrtc {

inline constexpr std::uint32_t VIDEO_FPS = 30;
inline constexpr std::uint32_t VIDEO_BITRATE = 2'500'000;
inline constexpr std::chrono::milliseconds FRAME_INTERVAL{33};
// Advance of the encoder time stamp per encoded frame, in 100-ns units.
inline constexpr std::int64_t TIMESTAMP_STEP = 330'000;
inline constexpr std::chrono::milliseconds EMPTY_FRAME_WAIT{5};
inline constexpr std::chrono::milliseconds CAPTURE_ERROR_WAIT{33};
// After a new picture (a change or a requested key frame) it is encoded again this many times, one
// frame interval apart: some viewers show a frame only once the next one arrives, and the encoder's
// constant quality sharpens a picture that the link's rate coded coarsely over the next 1.5 s.
inline constexpr int REPEATS_AFTER_PICTURE = 45;
// On a still desktop the last picture is encoded again this long after the last frame, so a viewer
// that lost or never decoded the stream gets packets to ask for a key frame on.
inline constexpr std::chrono::milliseconds STILL_REPEAT_INTERVAL{1000};

// Where the loop gets its capturer and encoder; the platform's own unless a test swaps them.
struct VideoSources {
  std::function<Result<std::unique_ptr<DesktopCapturer>>()> capturer = create_desktop_capturer;
  std::function<Result<std::unique_ptr<H264Encoder>>(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate)>
      encoder = H264Encoder::create;
  // What the console lines call them.
  std::string_view capturer_name = desktop_capturer_name();
  H264EncoderNames encoder_names = h264_encoder_names();
};

// Converts the changed rows of a capture into their place in a width x height NV12 frame that
// holds the conversion of the earlier captures; does nothing when nv12 is too small.
void convert_changed_rows(const CapturedView &view, std::uint32_t width, std::uint32_t height,
                          std::span<std::uint8_t> nv12);

// Runs until a capturer or encoder cannot be created, a sample write fails, or the task is
// aborted (which takes effect only at its sleeps and sample writes). A key-frame request from the
// track makes the next encoded frame an IDR; on a still desktop the last picture is encoded again
// for it.
rt::Async<void> video_loop(std::shared_ptr<rtc::VideoTrack> track, VideoSources sources = {});

} // namespace qb::webrtc
