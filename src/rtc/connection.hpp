#pragma once
// What a peer connection holds and what webrtcbin tells of it: local candidates, the viewer's data
// channels, the transports' state and the connection's end; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "connection.hpp is internal to src/rtc"
#endif
#include "rtc/data_channel_core.hpp"
#include "rtc/gst_glue.hpp"
#include "rtc/link_watch.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/pipeline.hpp"
#include "rtc/sample_track.hpp"

#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qb::rtc::detail {

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(std::unique_ptr<Pipeline> p);
  // The last handle can go on one of webrtcbin's own threads (a callback holding it for a moment),
  // where stopping the pipeline would wait for that very thread; so it stops on a thread of its
  // own.
  ~Connection();

  // Listens to webrtcbin; before the pipeline plays.
  void connect();
  // Once the answer exists, its transports do: watches them for the viewer's end.
  void watch_transport();
  void shutdown(bool stop_here = true);

  GstElement *webrtc() const { return webrtc_; }

  std::mutex m;
  bool closed = false;
  PeerConnection::CandidateHandler candidate_handler;
  PeerConnection::DataChannelHandler data_channel_handler;
  PeerConnection::GoneHandler gone_handler;
  bool sends_video = false; // the answer accepted our video, so the viewer reports on it
  std::shared_ptr<SampleTrack> track;
  int offered_playout_delay = 0; // the offer's id of the playout-delay extension, 0 if none
  const std::unique_ptr<Pipeline> pipeline;

private:
  static void on_ice_candidate(GstElement *, guint mline, gchar *line, gpointer data);
  static void on_gathering_state(GstElement *element, GParamSpec *, gpointer data);
  static void on_data_channel(GstElement *, GstWebRTCDataChannel *channel, gpointer data);
  static void on_transport_state(GObject *transport, GParamSpec *, gpointer data);
  static void on_sctp_state(GObject *transport, GParamSpec *, gpointer data);
  static void on_connection_state(GstElement *element, GParamSpec *, gpointer data);
  static void post_peer_gone(gpointer data);
  void transport_connected();
  void peer_gone();
  void run_candidate_job(std::optional<IceCandidate> candidate);

  GstElement *webrtc_; // owned by the pipeline
  rt::Executor candidate_serial_ = rt::make_serial();
  std::vector<gulong> signals_;
  std::vector<std::shared_ptr<ChannelCore>> channels_;
  std::shared_ptr<Inbound> inbound_ = std::make_shared<Inbound>();
  std::shared_ptr<LinkWatch> link_watch_;
  gulong element_signal_ = 0;
  GstWebRTCDTLSTransport *watched_transport_ = nullptr;
  gulong transport_signal_ = 0;
  GstWebRTCSCTPTransport *watched_sctp_ = nullptr;
  gulong sctp_signal_ = 0;
  std::atomic<bool> was_connected_{false};
};

} // namespace qb::rtc::detail
