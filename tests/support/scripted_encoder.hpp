#pragma once
// An H.264 encoder that returns what its VideoWorld scripts and notes every frame it was given,
// with the key-frame and repeat hints that came with it.
#include "encoder/h264_encoder.hpp"
#include "support/video_world.hpp"

#include <optional>
#include <span>
#include <thread>
#include <utility>

namespace qb::test {

class ScriptedEncoder : public H264Encoder {
public:
  explicit ScriptedEncoder(VideoWorld &w) : w_(w) {
    std::lock_guard lock(w_.m);
    ++w_.encoders_made;
    ++w_.encoders_alive;
    w_.changed();
  }
  ~ScriptedEncoder() override {
    std::lock_guard lock(w_.m);
    --w_.encoders_alive;
    w_.changed();
  }
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12,
                                           std::int64_t timestamp) override {
    EncodeStep step{std::vector<std::uint8_t>{}};
    {
      std::lock_guard lock(w_.m);
      step.output = w_.encode_after_script;
      w_.timestamps.push_back(timestamp);
      w_.encode_times.push_back(VideoWorld::Clock::now());
      w_.encoded_as_key.push_back(std::exchange(key_pending_, false));
      w_.encoded_as_repeat.push_back(std::exchange(repeat_pending_, false));
      w_.changed_rows.push_back(std::exchange(rows_pending_, std::nullopt));
      w_.nv12_frames.emplace_back(nv12.begin(), nv12.end());
      w_.changed();
      if (!w_.encodes.empty()) {
        step = std::move(w_.encodes.front());
        w_.encodes.pop_front();
      }
    }
    // A slow encoder blocks its thread, as a real one does.
    std::this_thread::sleep_for(step.busy);
    return step.output;
  }
  void request_key_frame() override {
    std::lock_guard lock(w_.m);
    key_pending_ = true;
  }
  void next_frame_is_repeat() override {
    std::lock_guard lock(w_.m);
    repeat_pending_ = true;
  }
  void next_frame_changed_rows(std::uint32_t top, std::uint32_t bottom) override {
    std::lock_guard lock(w_.m);
    rows_pending_ = std::pair{top, bottom};
  }

private:
  VideoWorld &w_;
  bool key_pending_ = false;
  bool repeat_pending_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rows_pending_;
};

} // namespace qb::test
