#pragma once
// A data channel's received messages, handed to its handler one at a time and in order; internal
// to the WebRTC layer (it knows nothing of GStreamer, so it is tested on its own).
#include "rtc/data_channel.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace qb::rtc::detail {

inline std::size_t message_size(const DataMessage &message) {
  if (auto *t = std::get_if<std::string>(&message))
    return t->size();
  return std::get<std::vector<std::uint8_t>>(message).size();
}

class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
public:
  explicit MessageQueue(rt::Executor serial) : serial_(std::move(serial)) {}
  virtual ~MessageQueue() = default;

  // Queues a message; the drain hands queued messages to the handler one at a time, in order.
  void push(DataMessage message);
  void set_handler(DataChannel::MessageHandler handler);
  // The peer has gone: once what has arrived is handled, the handler (and what it holds, such
  // as the session's input simulator) is let go.
  void peer_gone();

protected:
  // What the queued messages weigh.
  std::size_t queued_bytes();
  // A message has left the queue: its job ended, well or not.
  virtual void handled(std::size_t) {}

private:
  void start_drain_locked();
  static rt::Async<void> drain(std::shared_ptr<MessageQueue> self);
  // A message's job threw; the messages after it are handled all the same.
  static void report_failure(std::exception_ptr failure);

  rt::Executor serial_;
  std::mutex m_;
  std::deque<DataMessage> pending_;
  DataChannel::MessageHandler handler_;
  bool draining_ = false;
  bool gone_ = false;
};

} // namespace qb::rtc::detail
