#pragma once
// A peer connection with no network and no media stack behind it. It records every call in order,
// fails the steps it is told to fail, and lets the test play the WebRTC stack's part: local
// candidates, channels the viewer opens, a viewer whose connection is gone. FakeRtc makes them, in
// the place of rtc::PeerConnection::create.
#include "rtc/peer_connection.hpp"
#include "runtime/runtime.hpp"
#include "support/event_log.hpp"
#include "support/fake_data_channel.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::test {

// What one peer connection does: every step succeeds unless it has an error text here.
struct FakePeerConnectionScript {
  std::optional<std::string> add_track_error;
  std::optional<std::string> set_remote_description_error;
  std::optional<std::string> create_answer_error;
  std::optional<std::string> set_local_description_error;
  std::optional<std::string> add_ice_candidate_error;
  // Gathered as soon as the local description is set, before that step has completed: the host's
  // handler has run for each of them by the time the engine goes on.
  std::vector<rtc::IceCandidate> candidates_at_local_description;
};

class FakePeerConnection final : public rtc::PeerConnection {
public:
  // Runs inside close() before it completes, as a close that takes a while.
  using CloseHook = std::function<rt::Async<void>(const FakePeerConnection &)>;

  FakePeerConnection(int number, rtc::Configuration configuration, FakePeerConnectionScript script,
                     std::shared_ptr<EventLog> log, CloseHook while_closing)
      : number_(number), configuration_(std::move(configuration)), script_(std::move(script)),
        log_(std::move(log)), while_closing_(std::move(while_closing)) {}

  std::string name() const { return "pc" + std::to_string(number_); }
  // The answer's SDP text names its connection.
  std::string answer_sdp() const {
    return "v=0\r\no=- " + std::to_string(number_) + " 1 IN IP4 127.0.0.1\r\ns=answer from " +
           name() + "\r\nt=0 0\r\n";
  }

  void on_local_candidate(CandidateHandler handler) override {
    std::lock_guard lock(m_);
    candidate_handler_ = std::move(handler);
  }
  void on_data_channel(DataChannelHandler handler) override {
    std::lock_guard lock(m_);
    channel_handler_ = std::move(handler);
  }
  void on_gone(GoneHandler handler) override {
    std::lock_guard lock(m_);
    gone_handler_ = std::move(handler);
  }

  rt::Async<Result<>> add_track(std::shared_ptr<rtc::VideoTrack> track) override {
    log_->record(name() + " add_track");
    if (script_.add_track_error)
      co_return fail(*script_.add_track_error);
    std::lock_guard lock(m_);
    track_ = std::move(track);
    co_return Result<>{};
  }
  rt::Async<Result<>> set_remote_description(rtc::SessionDescription description) override {
    log_->record(name() + " set_remote_description");
    {
      std::lock_guard lock(m_);
      remote_sdp_ = description.sdp;
    }
    if (script_.set_remote_description_error)
      co_return fail(*script_.set_remote_description_error);
    co_return Result<>{};
  }
  rt::Async<Result<rtc::SessionDescription>> create_answer() override {
    log_->record(name() + " create_answer");
    if (script_.create_answer_error)
      co_return fail(*script_.create_answer_error);
    co_return rtc::SessionDescription{rtc::SdpType::Answer, answer_sdp()};
  }
  rt::Async<Result<>> set_local_description(rtc::SessionDescription description) override {
    log_->record(name() + " set_local_description");
    if (script_.set_local_description_error)
      co_return fail(*script_.set_local_description_error);
    (void)description;
    for (const auto &candidate : script_.candidates_at_local_description) {
      CandidateHandler handler = candidate_handler();
      if (handler)
        co_await handler(candidate);
    }
    co_return Result<>{};
  }
  rt::Async<Result<>> add_ice_candidate(rtc::IceCandidateInit candidate) override {
    log_->record(name() + " add_ice_candidate");
    {
      std::lock_guard lock(m_);
      remote_candidates_.push_back(candidate);
    }
    if (script_.add_ice_candidate_error)
      co_return fail(*script_.add_ice_candidate_error);
    co_return Result<>{};
  }
  // As the real one: the channels close, and no handler is called any more.
  rt::Async<Result<>> close() override {
    log_->record(name() + " close");
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      candidate_handler_ = nullptr;
      channel_handler_ = nullptr;
      gone_handler_ = nullptr;
      channels = channels_;
    }
    for (auto &channel : channels)
      channel->close();
    if (while_closing_)
      co_await while_closing_(*this);
    log_->record(name() + " closed");
    co_return Result<>{};
  }

  // What the host did with it.
  const rtc::Configuration &configuration() const { return configuration_; }
  std::string remote_sdp() const {
    std::lock_guard lock(m_);
    return remote_sdp_;
  }
  std::vector<rtc::IceCandidateInit> remote_candidates() const {
    std::lock_guard lock(m_);
    return remote_candidates_;
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  bool has_track() const {
    std::lock_guard lock(m_);
    return track_ != nullptr;
  }

  // The stack's part; these wait for the host's jobs, so they are not for a run-time thread.
  // A local candidate was gathered (none: gathering is over). False once closed.
  bool report_local_candidate(std::optional<rtc::IceCandidate> candidate) {
    CandidateHandler handler = candidate_handler();
    if (!handler)
      return false;
    rt::block_on(handler(std::move(candidate)));
    return true;
  }
  // The viewer opened a channel; null once closed.
  std::shared_ptr<FakeDataChannel> open_data_channel(std::string label, int id) {
    auto channel = std::make_shared<FakeDataChannel>(std::move(label), id);
    DataChannelHandler handler;
    {
      std::lock_guard lock(m_);
      if (closed_ || !channel_handler_)
        return nullptr;
      handler = channel_handler_;
      channels_.push_back(channel);
    }
    rt::block_on(handler(channel));
    return channel;
  }
  // The connection was lost (it closed or failed, or ICE stayed down): reported on the run-time, at
  // most once and never after close(). False when nothing was reported.
  bool report_gone() {
    GoneHandler handler;
    {
      std::lock_guard lock(m_);
      if (closed_ || !gone_handler_)
        return false;
      handler = std::exchange(gone_handler_, nullptr);
    }
    rt::spawn([handler]() -> rt::Async<void> {
      handler();
      co_return;
    });
    return true;
  }

private:
  CandidateHandler candidate_handler() const {
    std::lock_guard lock(m_);
    return candidate_handler_;
  }

  const int number_;
  const rtc::Configuration configuration_;
  const FakePeerConnectionScript script_;
  const std::shared_ptr<EventLog> log_;
  const CloseHook while_closing_;

  mutable std::mutex m_;
  CandidateHandler candidate_handler_;
  DataChannelHandler channel_handler_;
  GoneHandler gone_handler_;
  bool closed_ = false;
  std::shared_ptr<rtc::VideoTrack> track_;
  std::string remote_sdp_;
  std::vector<rtc::IceCandidateInit> remote_candidates_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
};

// Makes the fake peer connections, numbered from 1, and keeps them for the test. Must outlive
// whatever holds its factory.
class FakeRtc {
public:
  // Shared by every connection it makes; the test may add its own events.
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

  // Set before the first connection is made.
  FakePeerConnection::CloseHook while_closing;
  // The scripts of the next connections in turn; later ones do everything.
  void script_next(FakePeerConnectionScript script) {
    std::lock_guard lock(m_);
    scripts_.push_back(std::move(script));
  }
  // The next attempt to make a connection fails with this text.
  void fail_next_create(std::string error) {
    std::lock_guard lock(m_);
    create_errors_.push_back(std::move(error));
  }

  std::function<rt::Async<Result<std::shared_ptr<rtc::PeerConnection>>>(rtc::Configuration)>
  factory() {
    return [this](rtc::Configuration configuration) { return create(std::move(configuration)); };
  }

  rt::Async<Result<std::shared_ptr<rtc::PeerConnection>>> create(rtc::Configuration configuration) {
    std::optional<std::string> error;
    std::shared_ptr<FakePeerConnection> pc;
    {
      std::lock_guard lock(m_);
      if (!create_errors_.empty()) {
        error = std::move(create_errors_.front());
        create_errors_.pop_front();
      } else {
        FakePeerConnectionScript script;
        if (!scripts_.empty()) {
          script = std::move(scripts_.front());
          scripts_.pop_front();
        }
        pc = std::make_shared<FakePeerConnection>(static_cast<int>(made_.size()) + 1,
                                                  std::move(configuration), std::move(script), log,
                                                  while_closing);
        made_.push_back(pc);
      }
    }
    if (error) {
      log->record("create failed");
      co_return fail(*error);
    }
    log->record(pc->name() + " created");
    co_return std::shared_ptr<rtc::PeerConnection>(pc);
  }

  int made() const {
    std::lock_guard lock(m_);
    return static_cast<int>(made_.size());
  }
  // The connection of that number (from 1), or null.
  std::shared_ptr<FakePeerConnection> pc(int number) const {
    std::lock_guard lock(m_);
    if (number < 1 || number > static_cast<int>(made_.size()))
      return nullptr;
    return made_[static_cast<std::size_t>(number) - 1];
  }

private:
  mutable std::mutex m_;
  std::deque<FakePeerConnectionScript> scripts_;
  std::deque<std::string> create_errors_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
};

} // namespace qb::test
