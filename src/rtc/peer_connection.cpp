// The peer connection's negotiation: the track bound before the offer, the viewer's offer applied,
// the answer made and set, and the viewer's candidates.
#include "rtc/peer_connection.hpp"
#include "rtc/bundle_offer.hpp"
#include "rtc/connection.hpp"
#include "rtc/sdp_text.hpp"

#include <memory>
#include <string_view>

namespace qb::rtc {
namespace {

using namespace detail;

// Each public call works on the shared Connection core and checks its closed flag under core_->m
// first, so once close() has run, handlers are no longer stored and the operations fail instead of
// reaching webrtcbin.
class GstPeerConnection final : public PeerConnection {
public:
  explicit GstPeerConnection(std::shared_ptr<Connection> core) : core_(std::move(core)) {}

  // After close the handler is dropped rather than stored, so whatever it captures is not kept
  // alive by a closed core.
  void on_local_candidate(CandidateHandler handler) override {
    std::lock_guard lock(core_->m);
    if (!core_->closed)
      core_->candidate_handler = std::move(handler);
  }
  void on_data_channel(DataChannelHandler handler) override {
    std::lock_guard lock(core_->m);
    if (!core_->closed)
      core_->data_channel_handler = std::move(handler);
  }

  void on_gone(GoneHandler handler) override {
    std::lock_guard lock(core_->m);
    if (!core_->closed)
      core_->gone_handler = std::move(handler);
  }

  // The checks run in this order: the track must be a SampleTrack from make_sample_track, its MIME
  // type must match "video/h264" case-insensitively, and it must not already be bound to a
  // pipeline. Only then is the core's single track slot claimed under the lock, and the branch is
  // attached outside it.
  rt::Async<Result<>> add_track(std::shared_ptr<VideoTrack> video) override {
    auto track = std::dynamic_pointer_cast<SampleTrack>(video);
    if (!track)
      co_return fail("Track was not made by this WebRTC stack");
    if (!iequals(track->mime_type, "video/h264"))
      co_return fail("Unsupported track codec");
    if (track->bound())
      co_return fail("Track is already added to a peer connection");
    {
      std::lock_guard lock(core_->m);
      if (core_->closed)
        co_return fail("The peer connection is closed");
      if (core_->track)
        co_return fail("The peer connection already has a video track");
      core_->track = track;
    }
    co_return track->attach(core_->pipeline->bin(), core_->webrtc());
  }

  rt::Async<Result<>> set_remote_description(SessionDescription description) override {
    if (description.type == SdpType::Offer) {
      // The offer's bundle is rewritten first, and the playout delay extension id is read from
      // that rewritten text. If the text does not parse, or the id is not found, 0 is stored, and
      // create_answer then adds no extension.
      description.sdp = share_bundle_transport(description.sdp);
      int playout_delay = 0;
      GstSDPMessage *offer = nullptr;
      if (gst_sdp_message_new_from_text(description.sdp.c_str(), &offer) == GST_SDP_OK && offer) {
        playout_delay = video_extension_id(offer, PLAYOUT_DELAY_URI);
        gst_sdp_message_free(offer);
      }
      std::lock_guard lock(core_->m);
      core_->offered_playout_delay = playout_delay;
    }
    Result<> r = co_await set_description("set-remote-description", description);
    co_return r;
  }
  rt::Async<Result<>> set_local_description(SessionDescription description) override {
    Result<> r = co_await set_description("set-local-description", description);
    co_return r;
  }

  // The answer comes from webrtcbin through a promise. It gains the offered playout delay
  // extension and this pipeline's own certificate fingerprint, and then tells the bound track its
  // negotiated H.264 payload type.
  rt::Async<Result<SessionDescription>> create_answer() override {
    if (is_closed())
      co_return fail("The peer connection is closed");
    GstElement *webrtc = core_->webrtc();
    auto emit = [webrtc](GstPromise *p) {
      g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
    };
    Reply reply = co_await await_promise(emit);
    if (reply.error)
      co_return fail(*reply.error);
    GstWebRTCSessionDescription *answer = nullptr;
    if (!reply.structure ||
        !gst_structure_get(reply.structure.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                           &answer, nullptr) ||
        !answer)
      co_return fail("Failed to create an answer");
    // webrtcbin answers no header extension; the track writes the playout delay itself.
    int playout_delay_id = 0;
    {
      std::lock_guard lock(core_->m);
      playout_delay_id = core_->offered_playout_delay;
    }
    // Only a positive id, one the offer actually carried, is written into the answer.
    if (playout_delay_id > 0)
      accept_video_extension(answer->sdp, playout_delay_id, PLAYOUT_DELAY_URI);
    gchar *text = gst_sdp_message_as_text(answer->sdp);
    // A null text from gst_sdp_message_as_text becomes an empty SDP rather than a crash; the
    // fingerprint written is that of this connection's own DTLS certificate.
    SessionDescription result{SdpType::Answer,
                              with_fingerprint(text ? text : "", core_->pipeline->fingerprint())};
    g_free(text);
    std::shared_ptr<SampleTrack> track;
    {
      std::lock_guard lock(core_->m);
      track = core_->track;
    }
    if (track) {
      // Without an H.264 payload type in the answer, the track is never marked negotiated and
      // sends_video stays false. negotiated() adds the delay extension only for ids 1 to 14 and
      // sends any held pictures once the link is connected.
      if (auto pt = h264_payload_type(answer->sdp)) {
        track->negotiated(*pt, playout_delay_id);
        std::lock_guard lock(core_->m);
        core_->sends_video = true;
      }
    }
    gst_webrtc_session_description_free(answer);
    // Transport watching starts only after an answer has been made; each failure above returns
    // before this point.
    core_->watch_transport();
    co_return result;
  }

  rt::Async<Result<>> add_ice_candidate(IceCandidateInit candidate) override {
    if (is_closed())
      co_return fail("The peer connection is closed");
    std::string_view text = candidate.candidate;
    std::string_view prefix = "candidate:";
    // Both "candidate:1 1 udp …" and "1 1 udp …" become the same line; with the bundle policy set
    // to max-bundle, a missing m-line index falls back to section 0.
    std::string_view rest = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    // An empty candidate only marks the end of the remote candidates.
    if (rest.empty())
      co_return Result<>{};
    std::string line = "candidate:" + std::string(rest);
    g_signal_emit_by_name(core_->webrtc(), "add-ice-candidate",
                          static_cast<guint>(candidate.sdp_mline_index.value_or(0)), line.c_str());
    co_return Result<>{};
  }

  // Shutting down the core is the whole close, so it always reports success.
  rt::Async<Result<>> close() override {
    core_->shutdown();
    co_return Result<>{};
  }

private:
  bool is_closed() {
    std::lock_guard lock(core_->m);
    return core_->closed;
  }

  rt::Async<Result<>> set_description(const char *action, const SessionDescription &description) {
    if (is_closed())
      co_return fail("The peer connection is closed");
    auto desc = to_gst(description);
    if (!desc)
      co_return std::unexpected(desc.error());
    GstElement *webrtc = core_->webrtc();
    GstWebRTCSessionDescription *d = *desc;
    // The description is freed only after the promise has resolved, on both the success and error
    // paths, because the emitted signal reads it.
    auto emit = [webrtc, action, d](GstPromise *p) { g_signal_emit_by_name(webrtc, action, d, p); };
    Reply reply = co_await await_promise(emit);
    gst_webrtc_session_description_free(d);
    if (reply.error)
      co_return fail(*reply.error);
    co_return Result<>{};
  }

  std::shared_ptr<Connection> core_;
};

} // namespace

rt::Async<Result<std::shared_ptr<PeerConnection>>>
PeerConnection::create(Configuration configuration) {
  // The core is connected before the pipeline is set playing. If the start fails, the error is
  // returned and the core, with its pipeline, is let go.
  auto pipeline = Pipeline::create(configuration);
  if (!pipeline)
    co_return std::unexpected(pipeline.error());
  auto core = std::make_shared<Connection>(std::move(*pipeline));
  core->connect();
  auto started = core->pipeline->start();
  if (!started)
    co_return std::unexpected(started.error());
  std::shared_ptr<PeerConnection> pc = std::make_shared<GstPeerConnection>(core);
  co_return pc;
}

} // namespace qb::rtc
