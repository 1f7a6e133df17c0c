#pragma once
// A desktop of a moving 320x240 picture, a new image on every capture, for the real encoder and a
// real viewer to work on. Counts its release: the video task that owned it has ended.
#include "platform/desktop_capturer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qb::test {

class MovingPicture final : public DesktopCapturer {
public:
  MovingPicture() = default;
  explicit MovingPicture(std::shared_ptr<std::atomic<int>> released)
      : released_(std::move(released)) {}
  ~MovingPicture() override {
    if (released_)
      ++*released_;
  }
  std::uint32_t width() const override { return 320; }
  std::uint32_t height() const override { return 240; }
  Result<std::vector<std::uint8_t>> capture_frame() override {
    std::vector<std::uint8_t> frame(320 * 240 * 4);
    for (std::size_t y = 0; y < 240; ++y)
      for (std::size_t x = 0; x < 320; ++x) {
        auto *p = &frame[(y * 320 + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + n_);
        p[1] = static_cast<std::uint8_t>(y * 2);
        p[2] = static_cast<std::uint8_t>(n_ * 3);
        p[3] = 0;
      }
    ++n_;
    return frame;
  }

private:
  unsigned n_ = 0;
  std::shared_ptr<std::atomic<int>> released_;
};

} // namespace qb::test
