// The peer connection over GStreamer's webrtcbin: negotiation, the connection's state, and the
// parts (data channels, the sample track, the DTLS certificate) it ties together.
#include "rtc/peer_connection.hpp"
#include "rtc/bundle_offer.hpp"
#include "rtc/data_channel_core.hpp"
#include "rtc/dtls_certificate.hpp"
#include "rtc/gst_glue.hpp"
#include "rtc/sample_track.hpp"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <thread>

namespace qb::rtc {
namespace {

using namespace detail;
namespace asio = boost::asio;

// How often a connected link is checked for packets from the viewer.
constexpr std::chrono::seconds SILENCE_CHECK_INTERVAL{1};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The payload type of the first H.264 format of the answer's first video section.
std::optional<int> h264_payload_type(const GstSDPMessage *sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0)
      continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps *caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (!caps)
        continue;
      const gchar *name =
          gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
      bool h264 = name && iequals(name, "H264");
      gst_caps_unref(caps);
      if (h264)
        return pt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// What a connection holds and what webrtcbin tells of it; the handle below only negotiates.
struct PcCore : std::enable_shared_from_this<PcCore> {
  // The last handle can go on one of webrtcbin's own threads (a callback holding it for a moment),
  // where stopping the pipeline would wait for that very thread; so it stops on a thread of its
  // own.
  ~PcCore() { shutdown(/*stop_here=*/false); }

  void connect() {
    std::weak_ptr<PcCore> self = weak_from_this();
    signals.push_back(connect_weak(webrtc, "on-ice-candidate", &on_ice_candidate, self));
    signals.push_back(connect_weak(webrtc, "on-data-channel", &on_data_channel, self));
    signals.push_back(connect_weak(webrtc, "notify::connection-state", &on_connection_state, self));
    signals.push_back(
        connect_weak(webrtc, "notify::ice-connection-state", &on_ice_connection_state, self));
    signals.push_back(
        connect_weak(webrtc, "notify::ice-gathering-state", &on_gathering_state, self));
    element_signal = watch_inbound(pipeline, inbound);
  }

  static void on_ice_candidate(GstElement *, guint mline, gchar *line, gpointer data) {
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    std::optional<IceCandidate> candidate(IceCandidate{mline, line ? line : ""});
    asio::post(rt::executor(), [weak, candidate] {
      if (auto self = weak.lock())
        self->run_candidate_job(candidate);
    });
  }

  static void on_gathering_state(GstElement *element, GParamSpec *, gpointer data) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(element, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
      return;
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    asio::post(rt::executor(), [weak] {
      if (auto self = weak.lock())
        self->run_candidate_job(std::nullopt);
    });
  }

  static void on_data_channel(GstElement *, GstWebRTCDataChannel *channel, gpointer data) {
    auto self = lock_weak<PcCore>(data);
    if (!self)
      return;
    // Listen at once, so no message is lost before the handler has set the channel's own handler.
    auto core = std::make_shared<ChannelCore>(channel, self->inbound);
    core->connect();
    {
      std::lock_guard lock(self->m);
      if (self->closed)
        return;
      self->channels.push_back(core);
    }
    std::weak_ptr<PcCore> weak = self;
    asio::post(rt::executor(), [weak, core] {
      auto pc = weak.lock();
      if (!pc)
        return;
      PeerConnection::DataChannelHandler h;
      {
        std::lock_guard lock(pc->m);
        if (pc->closed)
          return;
        h = pc->data_channel_handler;
      }
      if (!h)
        return;
      std::shared_ptr<DataChannel> handle = make_data_channel(core);
      asio::co_spawn(rt::executor(), run_job(std::move(h), std::move(handle)), asio::detached);
    });
  }

  // The viewer closing its connection closes the DTLS transport; then nothing more can arrive, and
  // the handlers are let go so that what they hold (the session's input simulator, which releases
  // the keys it holds) does not outlive the viewer.
  void watch_transport() {
    GstWebRTCDTLSTransport *dtls = nullptr;
    GstWebRTCSCTPTransport *sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      std::lock_guard lock(m);
      if (!closed && !watched_sctp) {
        watched_sctp = sctp;
        sctp_signal = connect_weak(sctp, "notify::state", &on_sctp_state,
                                   std::weak_ptr<PcCore>(weak_from_this()));
        sctp = nullptr;
      }
    }
    if (sctp)
      gst_object_unref(sctp);
    if (!dtls) {
      GstWebRTCRTPTransceiver *t = nullptr;
      g_signal_emit_by_name(webrtc, "get-transceiver", 0, &t);
      if (t) {
        GstWebRTCRTPSender *sender = nullptr;
        g_object_get(t, "sender", &sender, nullptr);
        if (sender) {
          g_object_get(sender, "transport", &dtls, nullptr);
          gst_object_unref(sender);
        }
        gst_object_unref(t);
      }
    }
    if (!dtls)
      return;
    std::lock_guard lock(m);
    if (closed || watched_transport) {
      gst_object_unref(dtls);
      return;
    }
    watched_transport = dtls;
    transport_signal = connect_weak(dtls, "notify::state", &on_transport_state,
                                    std::weak_ptr<PcCore>(weak_from_this()));
  }

  static void on_transport_state(GObject *transport, GParamSpec *, gpointer data) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
      std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
      asio::post(rt::executor(), [weak] {
        if (auto self = weak.lock())
          self->transport_connected();
      });
      return;
    }
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
        state != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
      return;
    post_peer_gone(data);
  }

  static void on_sctp_state(GObject *transport, GParamSpec *, gpointer data) {
    GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED)
      post_peer_gone(data);
  }

  static void on_connection_state(GstElement *element, GParamSpec *, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(element, "connection-state", &state, nullptr);
    auto self = lock_weak<PcCore>(data);
    if (!self)
      return;
    // Only a connection that was up can be lost; early failures while checking may still recover.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
      self->was_connected = true;
    else if (self->was_connected && (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                                     state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED))
      post_peer_gone(data);
  }

  // A disconnected ICE link may come back by itself; only one that stays down means the viewer
  // is gone.
  static void on_ice_connection_state(GstElement *element, GParamSpec *, gpointer data) {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(element, "ice-connection-state", &state, nullptr);
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    auto self = weak.lock();
    if (!self)
      return;
    // In order: a disconnect and its recovery must not be seen the other way round.
    asio::post(self->state_serial, [weak, state] {
      if (auto self = weak.lock())
        self->ice_state_changed(state);
    });
  }

  void ice_state_changed(GstWebRTCICEConnectionState state) {
    std::lock_guard lock(m);
    if (closed)
      return;
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
      if (disconnect_timer)
        return;
      disconnect_timer = std::make_shared<asio::steady_timer>(rt::executor());
      disconnect_timer->expires_after(PeerConnection::ICE_DISCONNECTED_GRACE);
      std::weak_ptr<PcCore> weak = weak_from_this();
      disconnect_timer->async_wait([weak, timer = disconnect_timer](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self)
          return;
        {
          std::lock_guard lock(self->m);
          if (self->disconnect_timer != timer)
            return;
        }
        self->peer_gone();
      });
    } else if (disconnect_timer) {
      disconnect_timer->cancel();
      disconnect_timer.reset();
    }
  }

  static void post_peer_gone(gpointer data) {
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    asio::post(rt::executor(), [weak] {
      if (auto self = weak.lock())
        self->peer_gone();
    });
  }

  void transport_connected() {
    std::shared_ptr<SampleTrack> t;
    bool video = false;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      t = track;
      video = sends_video;
    }
    if (t)
      t->connected();
    if (video)
      watch_silence();
  }

  // libnice never reports a chosen pair as disconnected, and without consent freshness it never
  // declares it failed either: a viewer whose link went dead without a close would keep its
  // session for ever. A viewer that receives our video sends RTCP reports about once a second,
  // so a link that stays silent for the grace period is one whose viewer is gone. While the
  // host's own handlers are behind, the receive path may be held back on purpose, so the link
  // looks silent then although the viewer is sending: the clock starts again after each step
  // the handlers take and while they have anything left to take.
  void watch_silence() {
    {
      std::lock_guard lock(m);
      if (closed || silence_timer)
        return;
      silence_timer = std::make_shared<asio::steady_timer>(rt::executor());
    }
    count_inbound_packets();
    silence_tick(silence_timer, {}, std::chrono::steady_clock::now());
  }

  // Counts what the ICE transport hands up (DTLS, SRTP, SRTCP; libnice keeps STUN to itself).
  void count_inbound_packets() {
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto *element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory *factory = gst_element_get_factory(element);
      if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") == 0) {
        if (GstPad *pad = gst_element_get_static_pad(element, "src")) {
          gst_pad_add_probe(
              pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
              [](GstPad *, GstPadProbeInfo *, gpointer data) {
                (*static_cast<std::shared_ptr<std::atomic<std::uint64_t>> *>(data))
                    ->fetch_add(1, std::memory_order_relaxed);
                return GST_PAD_PROBE_OK;
              },
              new std::shared_ptr<std::atomic<std::uint64_t>>(inbound_packets),
              [](gpointer data) {
                delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>> *>(data);
              });
          gst_object_unref(pad);
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  // What the last look saw: packets taken in, and steps the handlers had taken.
  struct Heard {
    std::uint64_t packets = 0, handled = 0;
    bool operator==(const Heard &) const = default;
  };

  void silence_tick(std::shared_ptr<asio::steady_timer> timer, Heard seen,
                    std::chrono::steady_clock::time_point heard) {
    auto now = std::chrono::steady_clock::now();
    Heard count{inbound_packets->load(std::memory_order_relaxed), inbound->progress()};
    if (count != seen || inbound->behind()) {
      seen = count;
      heard = now;
    } else if (now - heard >= PeerConnection::ICE_DISCONNECTED_GRACE) {
      peer_gone();
      return;
    }
    timer->expires_after(SILENCE_CHECK_INTERVAL);
    std::weak_ptr<PcCore> weak = weak_from_this();
    timer->async_wait([weak, timer, seen, heard](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self)
        return;
      {
        std::lock_guard lock(self->m);
        if (self->closed)
          return;
      }
      self->silence_tick(timer, seen, heard);
    });
  }

  void peer_gone() {
    PeerConnection::CandidateHandler old_candidates;
    PeerConnection::DataChannelHandler old_channels_handler;
    PeerConnection::GoneHandler gone;
    std::vector<std::shared_ptr<ChannelCore>> list;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      old_candidates = std::move(candidate_handler);
      old_channels_handler = std::move(data_channel_handler);
      gone = std::move(gone_handler);
      gone_handler = nullptr;
      list = channels;
    }
    inbound->release();
    for (auto &c : list)
      c->peer_gone();
    if (gone)
      gone();
  }

  void run_candidate_job(std::optional<IceCandidate> candidate) {
    PeerConnection::CandidateHandler h;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      h = candidate_handler;
    }
    if (h)
      asio::co_spawn(candidate_serial, run_job(std::move(h), std::move(candidate)), asio::detached);
  }

  void shutdown(bool stop_here = true) {
    std::vector<std::shared_ptr<ChannelCore>> old_channels;
    std::shared_ptr<SampleTrack> old_track;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      closed = true;
      old_channels = std::move(channels);
      old_track = std::move(track);
      candidate_handler = nullptr;
      data_channel_handler = nullptr;
      gone_handler = nullptr;
      if (disconnect_timer)
        disconnect_timer->cancel();
      disconnect_timer.reset();
      if (silence_timer)
        silence_timer->cancel();
      silence_timer.reset();
    }
    if (operations_thread)
      forget_operations_thread(std::exchange(operations_thread, nullptr), this);
    for (gulong id : std::exchange(signals, {}))
      g_signal_handler_disconnect(webrtc, id);
    if (element_signal)
      g_signal_handler_disconnect(pipeline, std::exchange(element_signal, 0));
    inbound->release();
    if (watched_transport) {
      g_signal_handler_disconnect(watched_transport, transport_signal);
      gst_object_unref(std::exchange(watched_transport, nullptr));
    }
    if (watched_sctp) {
      g_signal_handler_disconnect(watched_sctp, sctp_signal);
      gst_object_unref(std::exchange(watched_sctp, nullptr));
    }
    for (auto &c : old_channels) {
      c->transport_alive = false;
      c->disconnect();
    }
    if (old_track)
      old_track->unbind();
    GstElement *p = pipeline;
    auto stop = [p] {
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    };
    if (stop_here)
      stop();
    else
      std::thread(stop).detach();
  }

  GstElement *pipeline = nullptr;
  GstElement *webrtc = nullptr; // owned by the pipeline
  rt::Executor candidate_serial = rt::make_serial();
  rt::Executor state_serial = rt::make_serial();
  std::vector<gulong> signals;
  std::mutex m;
  bool closed = false;
  PeerConnection::CandidateHandler candidate_handler;
  PeerConnection::DataChannelHandler data_channel_handler;
  PeerConnection::GoneHandler gone_handler;
  std::shared_ptr<asio::steady_timer> disconnect_timer; // runs while ICE is disconnected
  std::shared_ptr<asio::steady_timer> silence_timer;    // runs once the transport is up
  std::shared_ptr<std::atomic<std::uint64_t>> inbound_packets =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  bool sends_video = false; // the answer accepted our video, so the viewer reports on it
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::shared_ptr<Inbound> inbound = std::make_shared<Inbound>();
  gulong element_signal = 0;
  std::shared_ptr<SampleTrack> track;
  int offered_playout_delay = 0;        // the offer's id of the playout-delay extension, 0 if none
  std::string certificate;              // this connection's own DTLS certificate and key, PEM
  std::string fingerprint;              // of that certificate, as the SDP writes it
  GThread *operations_thread = nullptr; // webrtcbin's thread that runs this connection's operations
  GstWebRTCDTLSTransport *watched_transport = nullptr;
  gulong transport_signal = 0;
  GstWebRTCSCTPTransport *watched_sctp = nullptr;
  gulong sctp_signal = 0;
  std::atomic<bool> was_connected{false};
};

Result<GstWebRTCSessionDescription *> to_gst(const SessionDescription &description) {
  GstSDPMessage *sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
    return fail("Failed to parse SDP");
  return gst_webrtc_session_description_new(
      description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
      sdp);
}

class GstPeerConnection final : public PeerConnection {
public:
  explicit GstPeerConnection(std::shared_ptr<PcCore> core) : core_(std::move(core)) {}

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
    GstElement *src = gst_element_factory_make("appsrc", nullptr);
    GstElement *parse = gst_element_factory_make("h264parse", nullptr);
    GstElement *pay = gst_element_factory_make("rtph264pay", nullptr);
    if (!src || !parse || !pay) {
      for (GstElement *e : {src, parse, pay})
        if (e)
          gst_object_unref(e);
      co_return fail("Missing GStreamer elements for H.264 sending");
    }
    GstCaps *src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
                 src_caps, nullptr);
    gst_caps_unref(src_caps);
    g_object_set(pay, "config-interval", -1, nullptr);
    gst_bin_add_many(GST_BIN(core_->pipeline), src, parse, pay, nullptr);
    if (!gst_element_link_many(src, parse, pay, nullptr))
      co_return fail("Failed to link the H.264 sending branch");

    // The pad must exist before the offer is applied, so the offer's video section takes it.
    GstCaps *rtp_caps =
        gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000");
    GstPadTemplate *templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(core_->webrtc), "sink_%u");
    GstPad *sink = gst_element_request_pad(core_->webrtc, templ, "sink_0", rtp_caps);
    gst_caps_unref(rtp_caps);
    if (!sink)
      co_return fail("Failed to add the video track");
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      // Answer only a format the encoder's output conforms to.
      GstCaps *prefs =
          gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
                               "packetization-mode=(string)1,profile=(string)constrained-baseline");
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, nullptr);
      gst_caps_unref(prefs);
      gst_object_unref(transceiver);
    }
    GstPad *pay_src = gst_element_get_static_pad(pay, "src");
    GstPadLinkReturn linked = gst_pad_link(pay_src, sink);
    gst_object_unref(pay_src);
    gst_object_unref(sink);
    if (linked != GST_PAD_LINK_OK)
      co_return fail("Failed to link the video track");
    for (GstElement *e : {pay, parse, src})
      gst_element_sync_state_with_parent(e);
    track->bind(src, pay);
    co_return Result<>{};
  }

  rt::Async<Result<>> set_remote_description(SessionDescription description) override {
    if (description.type == SdpType::Offer) {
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

  rt::Async<Result<SessionDescription>> create_answer() override {
    if (is_closed())
      co_return fail("The peer connection is closed");
    GstElement *webrtc = core_->webrtc;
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
    if (playout_delay_id > 0)
      accept_video_extension(answer->sdp, playout_delay_id, PLAYOUT_DELAY_URI);
    gchar *text = gst_sdp_message_as_text(answer->sdp);
    SessionDescription result{SdpType::Answer,
                              with_fingerprint(text ? text : "", core_->fingerprint)};
    g_free(text);
    std::shared_ptr<SampleTrack> track;
    {
      std::lock_guard lock(core_->m);
      track = core_->track;
    }
    if (track) {
      if (auto pt = h264_payload_type(answer->sdp)) {
        track->negotiated(*pt, playout_delay_id);
        std::lock_guard lock(core_->m);
        core_->sends_video = true;
      }
    }
    gst_webrtc_session_description_free(answer);
    core_->watch_transport();
    co_return result;
  }

  rt::Async<Result<>> add_ice_candidate(IceCandidateInit candidate) override {
    if (is_closed())
      co_return fail("The peer connection is closed");
    std::string_view text = candidate.candidate;
    std::string_view prefix = "candidate:";
    std::string_view rest = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    // An empty candidate only marks the end of the remote candidates.
    if (rest.empty())
      co_return Result<>{};
    std::string line = "candidate:" + std::string(rest);
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate",
                          static_cast<guint>(candidate.sdp_mline_index.value_or(0)), line.c_str());
    co_return Result<>{};
  }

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
    GstElement *webrtc = core_->webrtc;
    GstWebRTCSessionDescription *d = *desc;
    auto emit = [webrtc, action, d](GstPromise *p) { g_signal_emit_by_name(webrtc, action, d, p); };
    Reply reply = co_await await_promise(emit);
    gst_webrtc_session_description_free(d);
    if (reply.error)
      co_return fail(*reply.error);
    co_return Result<>{};
  }

  std::shared_ptr<PcCore> core_;
};

// A sync handler that drops a message owns it: each one left behind holds its source element, and
// so the whole pipeline.
// Candidates come from the host's own addresses and STUN; a UPnP port mapping is never needed, and
// libnice would otherwise start a UPnP search with its own context and sockets per connection.
void disable_upnp(GstElement *webrtc) {
  GObject *ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice)
    return;
  GObject *agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
    g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
      g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

GstBusSyncReply drop_message(GstBus *, GstMessage *message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

} // namespace

Result<SessionDescription> offer_from_sdp(std::string sdp) {
  ensure_gst();
  if (!sdp.starts_with("v="))
    return fail("Failed to parse SDP: not a session description");
  GstSDPMessage *message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message)
    return fail("Failed to parse SDP");
  bool has_media = gst_sdp_message_medias_len(message) > 0;
  gst_sdp_message_free(message);
  if (!has_media)
    return fail("Failed to parse SDP: no media section");
  return SessionDescription{SdpType::Offer, std::move(sdp)};
}

Result<IceCandidateInit> candidate_to_init(const IceCandidate &candidate) {
  std::string_view text = candidate.line;
  if (text.starts_with("a="))
    text.remove_prefix(2);
  if (text.starts_with("candidate:"))
    text.remove_prefix(10);
  std::vector<std::string> f;
  std::istringstream in{std::string(text)};
  for (std::string token; in >> token;)
    f.push_back(token);
  if (f.size() < 8 || f[6] != "typ")
    return fail("Malformed ICE candidate");
  std::string transport = f[2];
  for (char &c : transport)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string> tcptype, raddr, rport;
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "tcptype")
      tcptype = f[i + 1];
    else if (f[i] == "raddr")
      raddr = f[i + 1];
    else if (f[i] == "rport")
      rport = f[i + 1];
  }
  std::string line = "candidate:" + f[0] + " " + f[1] + " " + transport + " " + f[3] + " " + f[4] +
                     " " + f[5] + " typ " + f[7];
  if (transport == "tcp" && tcptype)
    line += " tcptype " + *tcptype;
  if (raddr && rport)
    line += " raddr " + *raddr + " rport " + *rport;
  return IceCandidateInit{std::move(line), std::string(), 0, std::nullopt};
}

rt::Async<Result<std::shared_ptr<PeerConnection>>>
PeerConnection::create(Configuration configuration) {
  ensure_gst();
  auto certificate = make_dtls_certificate();
  if (!certificate)
    co_return std::unexpected(certificate.error());
  auto core = std::make_shared<PcCore>();
  core->certificate = std::move(*certificate);
  core->fingerprint = certificate_fingerprint(core->certificate);
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) {
    if (core->webrtc)
      gst_object_unref(core->webrtc);
    if (core->pipeline)
      gst_object_unref(core->pipeline);
    core->closed = true;
    co_return fail("Failed to create the WebRTC peer connection (webrtcbin missing)");
  }
  // The viewer bundles every section on one transport, so every candidate belongs to section 0.
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  for (const auto &url : configuration.ice_servers) {
    if (url.starts_with("stun:")) {
      std::string gst_url = "stun://" + url.substr(url.starts_with("stun://") ? 7 : 5);
      g_object_set(core->webrtc, "stun-server", gst_url.c_str(), nullptr);
      break;
    }
  }
  disable_upnp(core->webrtc);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
  gst_bus_set_sync_handler(bus, &drop_message, nullptr, nullptr);
  gst_object_unref(bus);
  core->connect();
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    co_return fail("Failed to start the WebRTC peer connection");
  // Any operation answers on webrtcbin's own thread; remember it for the certificate hook.
  GstElement *webrtc = core->webrtc;
  auto ask = [webrtc](GstPromise *p) {
    g_signal_emit_by_name(webrtc, "get-stats", static_cast<GstPad *>(nullptr), p);
  };
  Reply stats = co_await await_promise(ask);
  if (!stats.thread)
    co_return fail("The WebRTC peer connection did not start");
  core->operations_thread = stats.thread;
  route_certificate(stats.thread, core.get(),
                    std::shared_ptr<const std::string>(core, &core->certificate));
  std::shared_ptr<PeerConnection> pc = std::make_shared<GstPeerConnection>(core);
  co_return pc;
}

} // namespace qb::rtc
