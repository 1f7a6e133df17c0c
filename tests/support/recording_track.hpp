#pragma once
// A video track that keeps every sample written to it, answers writes as its VideoWorld scripts
// (or never, while writes are blocked) and hands out the key-frame requests queued there.
#include "rtc/video_track.hpp"
#include "runtime/runtime.hpp"
#include "support/video_world.hpp"

#include <chrono>
#include <memory>

namespace qb::test {

class RecordingTrack : public rtc::VideoTrack {
public:
  explicit RecordingTrack(VideoWorld &w) : w_(w) {}
  rt::Async<Result<>> write_sample(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                   std::chrono::milliseconds duration) override {
    Result<> result;
    bool block = false;
    {
      std::lock_guard lock(w_.m);
      ++w_.writes_started;
      w_.samples.push_back({*data, duration});
      if (!w_.writes.empty()) {
        result = std::move(w_.writes.front());
        w_.writes.pop_front();
      }
      block = w_.block_writes;
      w_.changed();
    }
    if (block) {
      // Ends only by the task's abort.
      auto forever = rt::sleep_for(std::chrono::hours(1));
      co_await std::move(forever);
    }
    co_return result;
  }
  bool take_key_frame_request() override {
    std::lock_guard lock(w_.m);
    if (w_.key_frame_requests == 0)
      return false;
    w_.key_frame_requests = 0;
    return true;
  }

private:
  VideoWorld &w_;
};

} // namespace qb::test
