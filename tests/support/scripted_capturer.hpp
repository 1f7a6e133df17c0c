/*
 * A fixed 4x2 capturer driven by a shared VideoWorld: construction and destruction count made and
 * live capturers, and each capture stamps its time, then pops the next scripted result or, once
 * the script is empty, returns capture_after_script every time, all under the world's mutex with
 * changed() called.
 */
#pragma once
// A 4x2 desktop capturer that returns what its VideoWorld scripts and notes every capture.
#include "platform/desktop_capturer.hpp"
#include "support/video_world.hpp"

namespace qb::test {

class ScriptedCapturer : public DesktopCapturer {
public:
  explicit ScriptedCapturer(VideoWorld &w) : w_(w) {
    std::lock_guard lock(w_.m);
    ++w_.capturers_made;
    ++w_.capturers_alive;
    w_.changed();
  }
  ~ScriptedCapturer() override {
    std::lock_guard lock(w_.m);
    --w_.capturers_alive;
    w_.changed();
  }
  std::uint32_t width() const override { return 4; }
  std::uint32_t height() const override { return 2; }
  Result<std::vector<std::uint8_t>> capture_frame() override {
    std::lock_guard lock(w_.m);
    w_.capture_times.push_back(VideoWorld::Clock::now());
    w_.changed();
    if (w_.captures.empty())
      return w_.capture_after_script;
    auto r = std::move(w_.captures.front());
    w_.captures.pop_front();
    return r;
  }

private:
  VideoWorld &w_;
};

} // namespace qb::test
