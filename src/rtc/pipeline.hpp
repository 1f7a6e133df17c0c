#pragma once
// One peer connection's GStreamer pipeline: its webrtcbin, its bus, its DTLS certificate and its
// stop; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "pipeline.hpp is internal to src/rtc"
#endif
#include "rtc/gst_glue.hpp"
#include "rtc/peer_connection.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qb::rtc::detail {

// The pipeline's ERROR and WARNING messages as console lines, each distinct one once, in order.
class BusLog {
public:
  // At most this many distinct lines per pipeline: a flood of new texts is not kept for ever.
  static constexpr std::size_t MAX_LINES = 64;

  // From any thread; the line is written on the run-time.
  void report(std::string line);

private:
  std::mutex m_;
  std::set<std::string> seen_;
  rt::Executor serial_ = rt::make_serial();
};

class Pipeline {
public:
  // webrtcbin in a pipeline of its own with the configuration applied, not yet playing.
  static Result<std::unique_ptr<Pipeline>> create(const Configuration &configuration);
  // Stops the pipeline if stop() has not, on a thread of its own.
  ~Pipeline();
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;

  GstElement *bin() const { return pipeline_; }
  GstElement *webrtc() const { return webrtc_; } // owned by the pipeline
  // Of this connection's own DTLS certificate, as the SDP writes it.
  const std::string &fingerprint() const { return fingerprint_; }

  // Plays the pipeline.
  Result<> start();
  // Stops the pipeline and lets it go: here, or on a thread of its own when the caller may be one
  // of webrtcbin's own threads, which the stop would wait for.
  void stop(bool here = true);

private:
  Pipeline() = default;

  GstElement *pipeline_ = nullptr;
  GstElement *webrtc_ = nullptr;
  // This connection's own DTLS certificate and key, PEM.
  std::shared_ptr<const std::string> certificate_;
  std::string fingerprint_;
  gulong certificate_signal_ = 0;
};

} // namespace qb::rtc::detail
