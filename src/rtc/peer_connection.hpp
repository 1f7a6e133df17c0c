#pragma once
// The host's WebRTC peer connection: the few operations the session engine needs, as awaitables.
#include "core/error.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/session_description.hpp"
#include "rtc/video_track.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb::rtc {

struct Configuration {
  std::vector<std::string> ice_servers; // "stun:host:port"
};

class PeerConnection {
public:
  virtual ~PeerConnection() = default;

  // Called once per gathered local candidate and once with none at the end of gathering; the job
  // returned is run to completion on the run-time.
  using CandidateHandler = std::function<rt::Async<void>(std::optional<IceCandidate>)>;
  // Called for every data channel that the remote peer opens; the job is run to completion.
  using DataChannelHandler = std::function<rt::Async<void>(std::shared_ptr<DataChannel>)>;
  // Called at most once, on the run-time, when a connection that was up is lost: it closed or
  // failed, or ICE stayed disconnected for ICE_DISCONNECTED_GRACE. Never after close().
  using GoneHandler = std::function<void()>;
  static constexpr std::chrono::seconds ICE_DISCONNECTED_GRACE{10};

  virtual void on_local_candidate(CandidateHandler handler) = 0;
  virtual void on_data_channel(DataChannelHandler handler) = 0;
  virtual void on_gone(GoneHandler handler) = 0;

  // Binds a track from make_sample_track to the first video section of the next remote offer.
  virtual rt::Async<Result<>> add_track(std::shared_ptr<VideoTrack> track) = 0;

  virtual rt::Async<Result<>> set_remote_description(SessionDescription description) = 0;
  virtual rt::Async<Result<SessionDescription>> create_answer() = 0;
  virtual rt::Async<Result<>> set_local_description(SessionDescription description) = 0;
  virtual rt::Async<Result<>> add_ice_candidate(IceCandidateInit candidate) = 0;
  virtual rt::Async<Result<>> close() = 0;

  static rt::Async<Result<std::shared_ptr<PeerConnection>>> create(Configuration configuration);
};

// A sample track: whole encoded access units in, RTP out once negotiated.
std::shared_ptr<VideoTrack> make_sample_track(std::string mime_type, std::string track_id,
                                              std::string stream_id);

} // namespace qb::rtc
