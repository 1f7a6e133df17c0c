#include "webrtc/video_loop.hpp"

#include "color/color.hpp"
#include "core/console.hpp"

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
  // The last picture, kept for encoding it again while the desktop is still.
  std::vector<std::uint8_t> last_nv12;
  int repeats_left = 0;
  auto last_encode = std::chrono::steady_clock::now();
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
      // Looked at after the capture, which may have waited for a change: a request made meanwhile
      // is served by this very iteration.
      const bool key_frame = track->take_key_frame_request();
      if (key_frame)
        encoder->request_key_frame();
      const bool fresh = !frame->empty();
      if (fresh) {
        last_nv12 = bgra_to_nv12(*frame, width, height);
      } else {
        const bool repeat_due =
            !last_nv12.empty() &&
            (key_frame || repeats_left > 0 ||
             std::chrono::steady_clock::now() - last_encode >= STILL_REPEAT_INTERVAL);
        if (!repeat_due) {
          auto wait = pause(EMPTY_FRAME_WAIT);
          co_await std::move(wait);
          continue;
        }
      }
      if (!fresh && !key_frame)
        encoder->next_frame_is_repeat();
      auto encoded = encoder->encode(last_nv12, timestamp);
      last_encode = std::chrono::steady_clock::now();
      // A new picture (or a key frame a viewer asked for) is followed by a few repeats.
      if (fresh || key_frame)
        repeats_left = REPEATS_AFTER_PICTURE;
      else if (repeats_left > 0)
        --repeats_left;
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
