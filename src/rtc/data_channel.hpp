#pragma once
// A WebRTC data channel as the host engine sees it.
#include "core/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace qb::rtc {

enum class ReadyState { Connecting, Open, Closing, Closed };

// A text message or a binary one.
using DataMessage = std::variant<std::string, std::vector<std::uint8_t>>;

class DataChannel {
public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual int id() const = 0;
  virtual ReadyState ready_state() const = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  // Fail with "DataChannel is not opened" unless the channel is open.
  virtual rt::Async<Result<>> send_text(std::string text) = 0;
  virtual rt::Async<Result<>> send_binary(std::vector<std::uint8_t> bytes) = 0;
  // Messages are handed over one at a time and in order: the next waits for the job returned for
  // the previous one.
  using MessageHandler = std::function<rt::Async<void>(DataMessage)>;
  virtual void on_message(MessageHandler handler) = 0;

  // Held by a sender for a whole file, so two files never interleave on one channel.
  rt::AsyncMutex &transfer_lock() { return transfer_lock_; }

private:
  rt::AsyncMutex transfer_lock_;
};

// Whether, in this process, an incoming SCTP packet has woken its association's senders, so that
// one waiting for room in the send buffer tries again at once; false before any channel exists,
// or with a GStreamer whose SCTP encoder pads are not laid out as this expects (the wake is then
// off, and a sender waits up to 100 ms).
bool sctp_sender_wakes_seen();

} // namespace qb::rtc
