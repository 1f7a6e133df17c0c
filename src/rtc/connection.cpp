// A connection's events, as webrtcbin reports them on its own threads, taken to the run-time; and
// its shutdown.
#include "rtc/connection.hpp"
#include "rtc/detached_job.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace qb::rtc::detail {

Connection::Connection(std::unique_ptr<Pipeline> p)
    : pipeline(std::move(p)), webrtc_(pipeline->webrtc()) {}

Connection::~Connection() { shutdown(/*stop_here=*/false); }

void Connection::connect() {
  std::weak_ptr<Connection> self = weak_from_this();
  signals_.push_back(connect_weak(webrtc_, "on-ice-candidate", &on_ice_candidate, self));
  signals_.push_back(connect_weak(webrtc_, "on-data-channel", &on_data_channel, self));
  signals_.push_back(connect_weak(webrtc_, "notify::connection-state", &on_connection_state, self));
  signals_.push_back(
      connect_weak(webrtc_, "notify::ice-gathering-state", &on_gathering_state, self));
  link_watch_ = std::make_shared<LinkWatch>(webrtc_, pipeline->bin(), inbound_,
                                            PeerConnection::ICE_DISCONNECTED_GRACE, [self] {
                                              if (auto connection = self.lock())
                                                connection->peer_gone();
                                            });
  link_watch_->start();
  element_signal_ = watch_inbound(pipeline->bin(), inbound_);
}

void Connection::on_ice_candidate(GstElement *, guint mline, gchar *line, gpointer data) {
  std::weak_ptr<Connection> weak = *static_cast<std::weak_ptr<Connection> *>(data);
  std::optional<IceCandidate> candidate(IceCandidate{mline, line ? line : ""});
  asio::post(rt::executor(), [weak, candidate] {
    if (auto self = weak.lock())
      self->run_candidate_job(candidate);
  });
}

void Connection::on_gathering_state(GstElement *element, GParamSpec *, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(element, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
    return;
  std::weak_ptr<Connection> weak = *static_cast<std::weak_ptr<Connection> *>(data);
  asio::post(rt::executor(), [weak] {
    if (auto self = weak.lock())
      self->run_candidate_job(std::nullopt);
  });
}

void Connection::on_data_channel(GstElement *, GstWebRTCDataChannel *channel, gpointer data) {
  auto self = lock_weak<Connection>(data);
  if (!self)
    return;
  // Listen at once, so no message is lost before the handler has set the channel's own handler.
  auto core = std::make_shared<ChannelCore>(channel, self->inbound_);
  core->connect();
  {
    std::lock_guard lock(self->m);
    if (self->closed)
      return;
    self->channels_.push_back(core);
  }
  std::weak_ptr<Connection> weak = self;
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
    asio::co_spawn(rt::executor(), run_job(std::move(h), std::move(handle)), report_to_hook);
  });
}

// The viewer closing its connection closes the DTLS transport; then nothing more can arrive, and
// the handlers are let go so that what they hold (the session's input simulator, which releases
// the keys it holds) does not outlive the viewer.
void Connection::watch_transport() {
  GstWebRTCDTLSTransport *dtls = nullptr;
  GstWebRTCSCTPTransport *sctp = nullptr;
  g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "transport", &dtls, nullptr);
    std::lock_guard lock(m);
    if (!closed && !watched_sctp_) {
      watched_sctp_ = sctp;
      sctp_signal_ = connect_weak(sctp, "notify::state", &on_sctp_state,
                                  std::weak_ptr<Connection>(weak_from_this()));
      sctp = nullptr;
    }
  }
  if (sctp)
    gst_object_unref(sctp);
  if (!dtls) {
    GstWebRTCRTPTransceiver *t = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &t);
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
  if (closed || watched_transport_) {
    gst_object_unref(dtls);
    return;
  }
  watched_transport_ = dtls;
  transport_signal_ = connect_weak(dtls, "notify::state", &on_transport_state,
                                   std::weak_ptr<Connection>(weak_from_this()));
}

void Connection::on_transport_state(GObject *transport, GParamSpec *, gpointer data) {
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
    std::weak_ptr<Connection> weak = *static_cast<std::weak_ptr<Connection> *>(data);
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

void Connection::on_sctp_state(GObject *transport, GParamSpec *, gpointer data) {
  GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  if (state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED)
    post_peer_gone(data);
}

void Connection::on_connection_state(GstElement *element, GParamSpec *, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(element, "connection-state", &state, nullptr);
  auto self = lock_weak<Connection>(data);
  if (!self)
    return;
  // Only a connection that was up can be lost; early failures while checking may still recover.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
    self->was_connected_ = true;
  else if (self->was_connected_ && (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                                    state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED))
    post_peer_gone(data);
}

void Connection::post_peer_gone(gpointer data) {
  std::weak_ptr<Connection> weak = *static_cast<std::weak_ptr<Connection> *>(data);
  asio::post(rt::executor(), [weak] {
    if (auto self = weak.lock())
      self->peer_gone();
  });
}

void Connection::transport_connected() {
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
    link_watch_->watch_silence();
}

void Connection::peer_gone() {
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
    list = channels_;
  }
  inbound_->release();
  for (auto &c : list)
    c->peer_gone();
  if (gone)
    gone();
}

void Connection::run_candidate_job(std::optional<IceCandidate> candidate) {
  PeerConnection::CandidateHandler h;
  {
    std::lock_guard lock(m);
    if (closed)
      return;
    h = candidate_handler;
  }
  if (h)
    asio::co_spawn(candidate_serial_, run_job(std::move(h), std::move(candidate)), report_to_hook);
}

void Connection::shutdown(bool stop_here) {
  std::vector<std::shared_ptr<ChannelCore>> old_channels;
  std::shared_ptr<SampleTrack> old_track;
  {
    std::lock_guard lock(m);
    if (closed)
      return;
    closed = true;
    old_channels = std::move(channels_);
    old_track = std::move(track);
    candidate_handler = nullptr;
    data_channel_handler = nullptr;
    gone_handler = nullptr;
  }
  if (link_watch_)
    link_watch_->stop();
  for (gulong id : std::exchange(signals_, {}))
    g_signal_handler_disconnect(webrtc_, id);
  if (element_signal_)
    g_signal_handler_disconnect(pipeline->bin(), std::exchange(element_signal_, 0));
  inbound_->release();
  if (watched_transport_) {
    g_signal_handler_disconnect(watched_transport_, transport_signal_);
    gst_object_unref(std::exchange(watched_transport_, nullptr));
  }
  if (watched_sctp_) {
    g_signal_handler_disconnect(watched_sctp_, sctp_signal_);
    gst_object_unref(std::exchange(watched_sctp_, nullptr));
  }
  for (auto &c : old_channels) {
    c->transport_alive = false;
    c->disconnect();
  }
  if (old_track)
    old_track->unbind();
  pipeline->stop(stop_here);
}

} // namespace qb::rtc::detail
