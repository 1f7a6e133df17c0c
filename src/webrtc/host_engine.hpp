#pragma once
// The host session engine: the signaling loop, one WebRTC session per viewer offer, the host's
// candidates and the routing of the viewer's data channels.
#include "core/error.hpp"
#include "platform/input_simulator.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "webrtc/file_channel.hpp"
#include "webrtc/remote_input.hpp"
#include "webrtc/video_loop.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb::webrtc {

// What every session is built from: the platform's own parts unless a test swaps them.
struct EngineParts {
  std::function<rt::Async<Result<std::shared_ptr<rtc::PeerConnection>>>(rtc::Configuration)>
      peer_connection = rtc::PeerConnection::create;
  std::function<Result<std::unique_ptr<InputSimulator>>()> input_simulator = create_input_simulator;
  VideoSources video;
};

// Holds the local candidates gathered before the answer has been queued: a viewer drops candidates
// that arrive before the answer, and without them ICE may never start.
class CandidateGate {
public:
  // True when the candidate may go now; otherwise it is kept for release().
  bool pass_or_hold(std::string message);
  // Opens the gate and hands back what it held, in order.
  std::vector<std::string> release();

private:
  std::mutex m_;
  bool open_ = false;
  std::vector<std::string> held_;
};

// One viewer's session, owned: however it goes, its video task is stopped, its peer connection
// closed, its input released (keys still held go up) and its file channel taken out of the slot.
// close() does that in order and waits; dropping a session still open does it in the background.
class WebRtcSession {
public:
  WebRtcSession() = default;
  WebRtcSession(WebRtcSession &&) noexcept;
  WebRtcSession &operator=(WebRtcSession &&) noexcept;
  ~WebRtcSession();

  // Peer connection with one STUN server, candidate handler, input simulator, data-channel
  // handler, the H.264 track and its video task, in this order. Sends nothing. On a failure what
  // was made is released again.
  static rt::Async<Result<WebRtcSession>> create(rt::Sender<std::string> signaling_tx,
                                                 std::shared_ptr<FileChannelSlot> file_channel,
                                                 EngineParts parts = {});

  // Ends the session for good; its video task has ended when this completes.
  rt::Async<void> close();

  bool is_open() const { return state_ != nullptr; }
  std::shared_ptr<rtc::PeerConnection> peer_connection() const;
  // The sender through which its answer and candidates go.
  rt::Sender<std::string> signaling_tx() const;
  CandidateGate &candidate_gate() const;

  struct State;

private:
  explicit WebRtcSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The local-candidate handler's job: one candidate message into the signaling queue; nothing at
// the end of gathering, nothing for a candidate that does not convert, nothing on a closed queue.
rt::Async<void> send_local_candidate(rt::Sender<std::string> signaling_tx,
                                     std::optional<rtc::IceCandidate> candidate,
                                     std::shared_ptr<CandidateGate> gate = nullptr);

// The data-channel handler: prints "New DataChannel {} {}" and returns the job that routes the
// channel by its label ("file-transfer" to the file slot and receiver, anything else to input).
rt::Async<void> attach_data_channel(std::shared_ptr<rtc::DataChannel> channel, InputHandle input,
                                    std::shared_ptr<FileChannelSlot> file_channel);

// The wait before the next try at the relay after one of `delay` failed: doubled, at most 30 s.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay);

class EngineInbox;

// Connects to the relay and serves offers. A lost or refused connection is made again after 1, 2,
// 4 ... 30 s while the current viewer keeps its session; a viewer whose connection is gone ends
// its session. Ends on a URL that can never work and when its owner stops it through `inbox`
// (none: a loop of its own that only an abort ends). However it ends, its session goes with it.
rt::Async<Result<>> run_signaling(std::string url, std::shared_ptr<FileChannelSlot> file_channel,
                                  EngineParts parts = {},
                                  std::shared_ptr<EngineInbox> inbox = nullptr);

// The engine task: runs the signaling loop and prints "Host engine error: {}" on failure.
rt::Async<void> host_engine_task(std::string url, std::shared_ptr<FileChannelSlot> file_channel,
                                 EngineParts parts = {},
                                 std::shared_ptr<EngineInbox> inbox = nullptr);

struct EngineStats {
  std::uint64_t messages_read = 0;    // signaling messages the reader handed to the loop
  std::uint64_t offers_dropped = 0;   // offers a newer one replaced before they were handled
  std::uint64_t messages_dropped = 0; // those and what went for room past the bound
  std::size_t queued_bytes = 0;       // what waits for the loop now
  std::size_t peak_queued_bytes = 0;
};

// A running host engine that its owner can stop.
class HostEngine {
public:
  HostEngine() = default;
  // Spawns the engine task.
  static HostEngine start(std::string url, std::shared_ptr<FileChannelSlot> file_channel,
                          EngineParts parts = {});
  // Ends the engine as its owner asks: the current session torn down as a new offer would do it,
  // the relay left, "Sharing stopped" printed. Completes once the task has ended, also when it
  // had ended by itself.
  rt::Async<void> stop() const;
  const rt::TaskHandle &task() const { return task_; }
  EngineStats stats() const;
  explicit operator bool() const { return static_cast<bool>(task_); }

private:
  std::shared_ptr<EngineInbox> inbox_;
  rt::TaskHandle task_;
};

} // namespace qb::webrtc
