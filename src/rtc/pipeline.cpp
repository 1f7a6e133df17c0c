// The pipeline around a connection's webrtcbin: made and configured, played with its own DTLS
// certificate, and stopped.
#include "rtc/pipeline.hpp"
#include "core/console.hpp"
#include "rtc/dtls_certificate.hpp"
#include "rtc/retransmission.hpp"

#include <gst/webrtc/webrtc.h>

#include <thread>
#include <utility>

namespace qb::rtc::detail {

namespace {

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

// Nothing reads the bus, so every message is dropped here; a sync handler that drops a message owns
// it, and each one left behind would hold its source element, and so the whole pipeline.
GstBusSyncReply on_bus_message(GstBus *, GstMessage *message, gpointer data) {
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    if (type == GST_MESSAGE_ERROR)
      gst_message_parse_error(message, &error, &debug);
    else
      gst_message_parse_warning(message, &error, &debug);
    g_free(debug);
    std::string text = take_error(error, "no text");
    static_cast<BusLog *>(data)->report(
        (type == GST_MESSAGE_ERROR ? "WebRTC pipeline error: " : "WebRTC pipeline warning: ") +
        text);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// webrtcbin's DTLS decoder holds the connection's DTLS identity. It names its connection as soon
// as it is made, and takes a new certificate until its transport starts, so it gets this
// connection's own while it is added, before anything in its bin plays.
void on_element_added(GstBin *, GstBin *, GstElement *element, gpointer data) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (!factory ||
      g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "dtlssrtpdec") != 0)
    return;
  const auto &certificate = *static_cast<std::shared_ptr<const std::string> *>(data);
  g_object_set(element, "pem", certificate->c_str(), nullptr);
}

GstPadProbeReturn drop_data(GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; }

// The SCTP decoder removes its stream pads when it stops, while packets still arrive; one that
// makes a stream's pad meanwhile may start that pad's task after the stop has removed it, and the
// task then runs without an element (a crash). So nothing more reaches the decoder: a probe drops
// what comes, and taking the pad's stream lock waits out a packet already inside.
void close_sctp_input(GstElement *pipeline) {
  GstIterator *it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "sctpdec");
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto *decoder = GST_ELEMENT(g_value_get_object(&item));
    if (GstPad *sink = gst_element_get_static_pad(decoder, "sink")) {
      gst_pad_add_probe(sink,
                        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        &drop_data, nullptr, nullptr);
      GST_PAD_STREAM_LOCK(sink);
      GST_PAD_STREAM_UNLOCK(sink);
      gst_object_unref(sink);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

} // namespace

void BusLog::report(std::string line) {
  {
    std::lock_guard lock(m_);
    if (seen_.size() >= MAX_LINES || !seen_.insert(line).second)
      return;
  }
  asio::post(serial_, [line = std::move(line)] { console_line(line); });
}

Result<std::unique_ptr<Pipeline>> Pipeline::create(const Configuration &configuration) {
  ensure_gst();
  auto certificate = make_dtls_certificate();
  if (!certificate)
    return std::unexpected(certificate.error());
  std::unique_ptr<Pipeline> p(new Pipeline);
  p->fingerprint_ = certificate_fingerprint(*certificate);
  p->certificate_ = std::make_shared<const std::string>(std::move(*certificate));
  p->pipeline_ = gst_pipeline_new(nullptr);
  p->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!p->pipeline_ || !p->webrtc_) {
    if (p->webrtc_)
      gst_object_unref(std::exchange(p->webrtc_, nullptr));
    if (p->pipeline_)
      gst_object_unref(std::exchange(p->pipeline_, nullptr));
    return fail("Failed to create the WebRTC peer connection (webrtcbin missing)");
  }
  // The viewer bundles every section on one transport, so every candidate belongs to section 0.
  g_object_set(p->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  for (const auto &url : configuration.ice_servers) {
    if (url.starts_with("stun:")) {
      std::string gst_url = "stun://" + url.substr(url.starts_with("stun://") ? 7 : 5);
      g_object_set(p->webrtc_, "stun-server", gst_url.c_str(), nullptr);
      break;
    }
  }
  disable_upnp(p->webrtc_);
  keep_retransmission_history(p->webrtc_);
  p->certificate_signal_ = g_signal_connect_data(
      p->pipeline_, "deep-element-added", G_CALLBACK(&on_element_added),
      new std::shared_ptr<const std::string>(p->certificate_),
      [](gpointer data, GClosure *) {
        delete static_cast<std::shared_ptr<const std::string> *>(data);
      },
      GConnectFlags(0));
  gst_bin_add(GST_BIN(p->pipeline_), p->webrtc_);
  GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(p->pipeline_));
  gst_bus_set_sync_handler(bus, &on_bus_message, new BusLog,
                           [](gpointer data) { delete static_cast<BusLog *>(data); });
  gst_object_unref(bus);
  return p;
}

Pipeline::~Pipeline() { stop(/*here=*/false); }

Result<> Pipeline::start() {
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("Failed to start the WebRTC peer connection");
  return {};
}

void Pipeline::stop(bool here) {
  GstElement *p = std::exchange(pipeline_, nullptr);
  webrtc_ = nullptr;
  if (!p)
    return;
  g_signal_handler_disconnect(p, std::exchange(certificate_signal_, 0));
  auto stop = [p] {
    close_sctp_input(p);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  };
  if (here)
    stop();
  else
    std::thread(stop).detach();
}

} // namespace qb::rtc::detail
