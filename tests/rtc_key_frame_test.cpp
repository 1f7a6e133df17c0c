// A still desktop reaches a Chromium viewer through the real video loop and encoder, also when the
// first key pictures are lost.
#include "support/rtc_viewer.hpp"
#include "webrtc/video_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

using namespace qb;
using namespace std::chrono_literals;
using qb::test::Host;
using qb::test::RtcWithChromium;
using qb::test::wait_until;

namespace {

// One 320x240 picture, then a desktop that never changes.
class StillPicture final : public DesktopCapturer {
public:
  std::uint32_t width() const override { return 320; }
  std::uint32_t height() const override { return 240; }
  Result<std::vector<std::uint8_t>> capture_frame() override {
    if (std::exchange(shown_, true))
      return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> frame(320 * 240 * 4);
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<std::uint8_t>((i / 4) % 320 + (i % 4) * 60);
    return frame;
  }

private:
  bool shown_ = false;
};

// The access unit without its IDR slices (start codes of three or four bytes).
std::vector<std::uint8_t> without_idr_slices(const std::vector<std::uint8_t> &au) {
  std::vector<std::size_t> starts; // of each start code
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::uint8_t> out;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    std::size_t begin = starts[n], end = n + 1 < starts.size() ? starts[n + 1] : au.size();
    std::size_t header = au[begin + 2] == 1 ? begin + 3 : begin + 4;
    if ((au[header] & 0x1f) != 5)
      out.insert(out.end(), au.begin() + begin, au.begin() + end);
  }
  return out;
}

// The real encoder, whose first key pictures are lost on the way, as when they go out before the
// viewer can decode them; their parameter sets still pass.
class LosingKeyFrames final : public H264Encoder {
public:
  LosingKeyFrames(std::unique_ptr<H264Encoder> inner, int to_lose,
                  std::shared_ptr<std::atomic<int>> lost)
      : inner_(std::move(inner)), to_lose_(to_lose), lost_(std::move(lost)) {}
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12,
                                           std::int64_t timestamp) override {
    auto out = inner_->encode(nv12, timestamp);
    if (out && *lost_ < to_lose_) {
      auto kept = without_idr_slices(*out);
      if (kept.size() != out->size()) {
        ++*lost_;
        *out = std::move(kept);
      }
    }
    return out;
  }
  void request_key_frame() override { inner_->request_key_frame(); }
  void next_frame_is_repeat() override { inner_->next_frame_is_repeat(); }
  void next_frame_changed_rows(std::uint32_t top, std::uint32_t bottom) override {
    inner_->next_frame_changed_rows(top, bottom);
  }

private:
  std::unique_ptr<H264Encoder> inner_;
  int to_lose_;
  std::shared_ptr<std::atomic<int>> lost_;
};

TEST_F(RtcWithChromium, AStillDesktopReachesAViewerThatMissedItsKeyFrames) {
  // Lost: the first picture (encoded before anyone negotiated) and the key frame made when the
  // transport came up. What is left are repeats the viewer cannot decode, until it asks.
  auto lost = std::make_shared<std::atomic<int>>(0);
  webrtc::VideoSources sources;
  sources.capturer = []() -> Result<std::unique_ptr<DesktopCapturer>> {
    return std::make_unique<StillPicture>();
  };
  sources.encoder = [lost](std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                           std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
    auto real = H264Encoder::create(w, h, fps, bitrate);
    if (!real)
      return std::unexpected(real.error());
    return std::make_unique<LosingKeyFrames>(std::move(*real), 2, lost);
  };
  Host host;
  rt::TaskHandle video;
  host.before_offer = [&]() -> rt::Async<void> {
    // As the engine does: the loop starts with the track, before the offer is applied.
    video = rt::spawn(webrtc::video_loop(host.track, sources));
    co_return;
  };
  connect(host);
  ASSERT_TRUE(wait_until(
      [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>() >= 1; }, 20s))
      << browser->eval("viewer.inboundFrames()").dump() << " lost " << lost->load();
  auto frames = browser->eval("viewer.inboundFrames()");
  EXPECT_EQ(frames["width"], 320);
  EXPECT_EQ(lost->load(), 2);
  EXPECT_GE(frames["plis"].get<int>() + frames["firs"].get<int>(), 1) << frames.dump();
  video.abort();
  video.wait();
}

} // namespace
