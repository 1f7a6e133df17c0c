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

// One viewer's session. Dropping it neither closes the peer connection nor stops the video task.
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

struct WebRtcSession {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  rt::Sender<std::string> signaling_tx;
  rt::TaskHandle video_task;
  std::shared_ptr<CandidateGate> candidate_gate = std::make_shared<CandidateGate>();

  // Peer connection with one STUN server, candidate handler, input simulator, data-channel
  // handler, the H.264 track and its video task, in this order. Sends nothing.
  static rt::Async<Result<WebRtcSession>> create(rt::Sender<std::string> signaling_tx,
                                                 std::shared_ptr<FileChannelSlot> file_channel,
                                                 EngineParts parts = {});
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

// Connects to the relay and serves offers. A lost or refused connection is made again after 1, 2,
// 4 ... 30 s while the current viewer keeps its session; a viewer whose connection is gone ends
// its session. Ends only on a URL that can never work.
rt::Async<Result<>> run_signaling(std::string url, std::shared_ptr<FileChannelSlot> file_channel,
                                  EngineParts parts = {});

// The detached engine task: runs the signaling loop and prints "Host engine error: {}" on failure.
rt::Async<void> host_engine_task(std::string url, std::shared_ptr<FileChannelSlot> file_channel,
                                 EngineParts parts = {});

} // namespace qb::webrtc
