#pragma once
// What the scripted video doubles (capturer, encoder, track) are told to do and what they saw,
// shared between the video task's threads and the test's.
#include "core/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb::test {

struct EncodeStep {
  Result<std::vector<std::uint8_t>> output;
  std::chrono::milliseconds busy{0}; // blocking work inside encode
};

struct Sample {
  std::vector<std::uint8_t> data;
  std::chrono::milliseconds duration;
};

struct VideoWorld {
  using Bytes = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;

  std::mutex m;
  std::condition_variable cv;

  // scripts
  std::deque<Result<Bytes>> captures;
  Result<Bytes> capture_after_script = Bytes{}; // what every later capture returns
  std::deque<EncodeStep> encodes;
  Result<Bytes> encode_after_script = Bytes{}; // what every later encode returns
  int key_frame_requests = 0;                  // pending at the track, taken by the loop
  std::deque<Result<>> writes;                 // later writes succeed
  bool block_writes = false;

  // records
  std::vector<Clock::time_point> capture_times;
  std::vector<std::int64_t> timestamps;
  std::vector<Clock::time_point> encode_times;
  std::vector<bool> encoded_as_key;    // per encode: a key frame had been asked of the encoder
  std::vector<bool> encoded_as_repeat; // per encode: told it is the last picture again
  // per encode: the rows it was told changed, if it was told
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> changed_rows;
  std::vector<Bytes> nv12_frames;
  std::vector<Sample> samples;
  int writes_started = 0;
  int capturers_made = 0, capturers_alive = 0;
  int encoders_made = 0, encoders_alive = 0;
  std::vector<std::vector<std::uint32_t>> encoder_args;
  std::vector<std::string> lines;

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  void changed() { cv.notify_all(); }
};

} // namespace qb::test
