#pragma once
// Capture of the primary monitor as tight BGRA frames.
#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qb {

// A captured picture read where the capturer keeps it, valid until its next capture: rows of
// width x 4 bytes of B, G, R, A, `stride` bytes apart. Only rows [changed_top, changed_bottom)
// may differ from the previous capture (both even); none do when the two are equal.
struct CapturedView {
  const std::uint8_t *pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t changed_top = 0;
  std::uint32_t changed_bottom = 0;
  bool unchanged() const { return changed_top == changed_bottom; }
};

class DesktopCapturer {
public:
  virtual ~DesktopCapturer() = default;
  // Size of every frame, in pixels; both even.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // width x 4 x height bytes of B, G, R, A; empty when no new image arrived within 10 ms.
  virtual Result<std::vector<std::uint8_t>> capture_frame() = 0;
  // The same capture without a copy, telling which rows changed. This fallback keeps the last
  // frame of capture_frame() and marks all of it changed.
  virtual Result<CapturedView> capture_view() {
    auto frame = capture_frame();
    if (!frame)
      return std::unexpected(frame.error());
    if (frame->empty())
      return CapturedView{held_.data(), std::size_t{width()} * 4, 0, 0};
    held_ = std::move(*frame);
    // A short frame reads as black below its last row rather than past its end.
    held_.resize(std::size_t{width()} * 4 * height());
    return CapturedView{held_.data(), std::size_t{width()} * 4, 0, height()};
  }

private:
  std::vector<std::uint8_t> held_;
};

// The platform's capturer of the primary monitor.
Result<std::unique_ptr<DesktopCapturer>> create_desktop_capturer();

// What the video task's console lines call the platform's capturer, so the log says what really
// captures: "DXGI" gives "Initializing DXGI Desktop Capturer...", "Failed to initialize DXGI
// Capturer: {}" and "DXGI capture error: {}".
std::string_view desktop_capturer_name();

} // namespace qb
