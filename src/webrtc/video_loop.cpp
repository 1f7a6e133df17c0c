#include "webrtc/video_loop.hpp"

#include "color/color.hpp"
#include "color/color_kernels.hpp"
#include "core/console.hpp"

#include <algorithm>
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

// Each output byte depends on its own pixels alone, so converting only the changed rows gives the
// same frame as converting the whole picture.
void convert_changed_rows(const CapturedView &view, std::uint32_t width, std::uint32_t height,
                          std::span<std::uint8_t> nv12) {
  static const color_detail::RowsKernel kernel = color_detail::best_kernel();
  if (nv12.size() < nv12_size(width, height) || view.stride < std::size_t{width} * 4)
    return;
  const std::size_t top = view.changed_top & ~1u;
  const std::size_t bottom = std::min<std::size_t>(height, (view.changed_bottom + 1) & ~1u);
  if (bottom <= top)
    return;
  std::uint8_t *luma = nv12.data() + top * width;
  std::uint8_t *chroma = nv12.data() + std::size_t{width} * height + top / 2 * width;
  kernel(view.pixels + top * view.stride, view.stride, luma, chroma, width, width,
         (bottom - top) / 2);
}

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
  // The last picture, kept for encoding it again while the desktop is still; allocated once and
  // updated where the desktop changed.
  std::vector<std::uint8_t> last_nv12(nv12_size(width, height));
  bool have_picture = false;
  int repeats_left = 0;
  auto last_encode = std::chrono::steady_clock::now();
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto frame = capturer->capture_view();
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
      const bool fresh = !frame->unchanged();
      if (fresh) {
        convert_changed_rows(*frame, width, height, last_nv12);
        have_picture = true;
      } else {
        const bool repeat_due = have_picture && (key_frame || repeats_left > 0 ||
                                                 std::chrono::steady_clock::now() - last_encode >=
                                                     STILL_REPEAT_INTERVAL);
        if (!repeat_due) {
          auto wait = pause(EMPTY_FRAME_WAIT);
          co_await std::move(wait);
          continue;
        }
      }
      if (!fresh && !key_frame)
        encoder->next_frame_is_repeat();
      else if (fresh)
        encoder->next_frame_changed_rows(frame->changed_top, frame->changed_bottom);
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
    // A late one still takes its turn through the executor: an abort gets in, and whoever shares
    // the thread is not held up for as long as the loop stays late.
    auto wait = pause(elapsed < FRAME_INTERVAL ? FRAME_INTERVAL - elapsed
                                               : std::chrono::steady_clock::duration::zero());
    co_await std::move(wait);
  }
}

} // namespace qb::webrtc
