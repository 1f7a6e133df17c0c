#pragma once
// A data channel with no transport behind it: what the host sends is kept, and the test hands the
// host what the viewer sends, one message at a time as the real channel does.
#include "rtc/data_channel.hpp"
#include "runtime/runtime.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace qb::test {

class FakeDataChannel final : public rtc::DataChannel {
public:
  // Open from the start, as a channel the viewer opened is when the host first sees it.
  FakeDataChannel(std::string label, int id) : label_(std::move(label)), id_(id) {}

  std::string label() const override { return label_; }
  int id() const override { return id_; }
  rtc::ReadyState ready_state() const override {
    std::lock_guard lock(m_);
    return state_;
  }
  std::uint64_t buffered_amount() const override { return 0; }
  rt::Async<Result<>> send_text(std::string text) override { co_return keep(std::move(text)); }
  rt::Async<Result<>> send_binary(std::vector<std::uint8_t> bytes) override {
    co_return keep(std::move(bytes));
  }
  void on_message(MessageHandler handler) override {
    std::lock_guard lock(m_);
    handler_ = std::move(handler);
  }

  // The viewer's side. Runs the host's job for one message to its end; false when the host set no
  // handler or the channel is closed. Not for a run-time thread.
  bool deliver(rtc::DataMessage message) {
    MessageHandler handler;
    {
      std::lock_guard lock(m_);
      if (state_ != rtc::ReadyState::Open || !handler_)
        return false;
      handler = handler_;
    }
    rt::block_on(handler(std::move(message)));
    return true;
  }
  // Closed from either end: sends fail from now on and nothing more is delivered.
  void close() {
    std::lock_guard lock(m_);
    state_ = rtc::ReadyState::Closed;
    handler_ = nullptr;
  }
  std::vector<rtc::DataMessage> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }

private:
  Result<> keep(rtc::DataMessage message) {
    std::lock_guard lock(m_);
    if (state_ != rtc::ReadyState::Open)
      return fail("DataChannel is not opened");
    sent_.push_back(std::move(message));
    return {};
  }

  const std::string label_;
  const int id_;
  mutable std::mutex m_;
  rtc::ReadyState state_ = rtc::ReadyState::Open;
  MessageHandler handler_;
  std::vector<rtc::DataMessage> sent_;
};

} // namespace qb::test
