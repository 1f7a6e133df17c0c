#include "webrtc/video_loop.hpp"

#include "color/color.hpp"
#include "lib/console.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qb::webrtc {

namespace {
// Kept out of co_await expressions: g++ 12 may destroy their temporaries twice.
rt::Async<void> pause(std::chrono::steady_clock::duration d) {
  auto sleep = rt::sleep_for(d);
  co_await std::move(sleep);
}
} // namespace

rt::Async<void> video_loop(std::shared_ptr<rtc::VideoTrack> track, VideoSources sources) {
  const std::string capturer_name(sources.capturer_name);
  console_line("Initializing " + capturer_name + " Desktop Capturer...");
  auto made_capturer = sources.capturer();
  if (!made_capturer) {
    console_line("Failed to initialize " + capturer_name +
                 " Capturer: " + made_capturer.error().display());
    co_return;
  }
  std::unique_ptr<DesktopCapturer> capturer = std::move(*made_capturer);
  const std::uint32_t width = capturer->width();
  const std::uint32_t height = capturer->height();

  console_line("Started sending desktop frames (" + std::to_string(width) + "x" +
               std::to_string(height) + ") via " + std::string(sources.encoder_names.sending_via) +
               "...");
  auto made_encoder = sources.encoder(width, height, VIDEO_FPS, VIDEO_BITRATE);
  if (!made_encoder) {
    console_line("Failed to initialize " + std::string(sources.encoder_names.failed) + ": " +
                 made_encoder.error().display());
    co_return;
  }
  std::unique_ptr<H264Encoder> encoder = std::move(*made_encoder);

  // Counts encoded frames, not wall-clock time: waits for an unchanged desktop do not advance it.
  std::int64_t timestamp = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto frame = capturer->capture_frame();
      if (!frame) {
        console_line(capturer_name + " capture error: " + frame.error().display());
        auto wait = pause(CAPTURE_ERROR_WAIT);
        co_await std::move(wait);
        continue;
      }
      if (frame->empty()) {
        auto wait = pause(EMPTY_FRAME_WAIT);
        co_await std::move(wait);
        continue;
      }
      auto nv12 = bgra_to_nv12(*frame, width, height);
      auto encoded = encoder->encode(nv12, timestamp);
      if (!encoded) {
        console_line("Encoding failed for frame: " + encoded.error().display());
      } else if (!encoded->empty()) {
        auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
        auto write = track->write_sample(std::move(data), FRAME_INTERVAL);
        auto written = co_await std::move(write);
        if (!written) {
          console_line("Video track error or closed: " + written.error().display());
          co_return;
        }
      }
      timestamp += TIMESTAMP_STEP;
    } // this frame's buffers go before the pacing sleep

    // No catching up: a late iteration is followed at once by the next, never by a shorter one.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < FRAME_INTERVAL) {
      auto wait = pause(FRAME_INTERVAL - elapsed);
      co_await std::move(wait);
    }
  }
}

} // namespace qb::webrtc
