// The pipeline around a connection's webrtcbin: made and configured, played with its own DTLS
// certificate, and stopped.
#include "rtc/pipeline.hpp"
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

// A sync handler that drops a message owns it: each one left behind holds its source element, and
// so the whole pipeline.
GstBusSyncReply drop_message(GstBus *, GstMessage *message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

} // namespace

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
  gst_bin_add(GST_BIN(p->pipeline_), p->webrtc_);
  GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(p->pipeline_));
  gst_bus_set_sync_handler(bus, &drop_message, nullptr, nullptr);
  gst_object_unref(bus);
  return p;
}

Pipeline::~Pipeline() { stop(/*here=*/false); }

rt::Async<Result<>> Pipeline::start() {
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    co_return fail("Failed to start the WebRTC peer connection");
  // Any operation answers on webrtcbin's own thread; remember it for the certificate hook.
  GstElement *webrtc = webrtc_;
  auto ask = [webrtc](GstPromise *p) {
    g_signal_emit_by_name(webrtc, "get-stats", static_cast<GstPad *>(nullptr), p);
  };
  Reply stats = co_await await_promise(ask);
  if (!stats.thread)
    co_return fail("The WebRTC peer connection did not start");
  operations_thread_ = stats.thread;
  route_certificate(stats.thread, this, certificate_);
  co_return Result<>{};
}

void Pipeline::stop(bool here) {
  if (operations_thread_)
    forget_operations_thread(std::exchange(operations_thread_, nullptr), this);
  GstElement *p = std::exchange(pipeline_, nullptr);
  webrtc_ = nullptr;
  if (!p)
    return;
  auto stop = [p] {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  };
  if (here)
    stop();
  else
    std::thread(stop).detach();
}

} // namespace qb::rtc::detail
