#pragma once
// Capture of the primary monitor as tight BGRA frames.
#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qb {

class DesktopCapturer {
public:
  virtual ~DesktopCapturer() = default;
  // Size of every frame, in pixels; both even.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // width x 4 x height bytes of B, G, R, A; empty when no new image arrived within 10 ms.
  virtual Result<std::vector<std::uint8_t>> capture_frame() = 0;
};

// The platform's capturer of the primary monitor.
Result<std::unique_ptr<DesktopCapturer>> create_desktop_capturer();

// What the video task's console lines call the platform's capturer, so the log says what really
// captures: "DXGI" gives "Initializing DXGI Desktop Capturer...", "Failed to initialize DXGI
// Capturer: {}" and "DXGI capture error: {}".
std::string_view desktop_capturer_name();

} // namespace qb
