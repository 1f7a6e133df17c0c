#pragma once
// Whether the viewer is still at the other end of a link that was up; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "link_watch.hpp is internal to src/rtc"
#endif
#include "rtc/data_channel_core.hpp"
#include "rtc/gst_glue.hpp"

#include <gst/webrtc/webrtc.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qb::rtc::detail {

// Two signs that a viewer has gone without closing: ICE stays disconnected for the grace period, or
// nothing at all comes from a viewer that receives our video for that long.
class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
public:
  // Called on the run-time when the link is taken for lost; may come again for a later loss, so the
  // owner acts on the first.
  using LostHandler = std::function<void()>;

  LinkWatch(GstElement *webrtc, GstElement *pipeline, std::shared_ptr<Inbound> inbound,
            std::chrono::steady_clock::duration grace, LostHandler on_lost);
  ~LinkWatch();
  LinkWatch(const LinkWatch &) = delete;
  LinkWatch &operator=(const LinkWatch &) = delete;

  // Follows webrtcbin's ICE connection state from now on.
  void start();
  // The transport is up and the viewer reports on our video, so a silent link is a lost one.
  void watch_silence();
  // Nothing more is watched; a loss being reported at this moment may still arrive.
  void stop();

private:
  // What the last look saw: packets taken in, and steps the handlers had taken.
  struct Heard {
    std::uint64_t packets = 0, handled = 0;
    bool operator==(const Heard &) const = default;
  };

  static void on_ice_connection_state(GstElement *element, GParamSpec *, gpointer data);
  void ice_state_changed(GstWebRTCICEConnectionState state);
  void count_inbound_packets();
  void silence_tick(std::shared_ptr<boost::asio::steady_timer> timer, Heard seen,
                    std::chrono::steady_clock::time_point heard);
  void lost();

  GstElement *webrtc_;   // owned by the pipeline, which outlives the watch's use of it
  GstElement *pipeline_; // held by the connection
  std::shared_ptr<Inbound> inbound_;
  const std::chrono::steady_clock::duration grace_;
  LostHandler on_lost_;
  rt::Executor state_serial_ = rt::make_serial();
  gulong ice_signal_ = 0;
  std::mutex m_;
  bool stopped_ = false;
  std::shared_ptr<boost::asio::steady_timer> disconnect_timer_; // runs while ICE is disconnected
  std::shared_ptr<boost::asio::steady_timer> silence_timer_;    // runs once the transport is up
  std::shared_ptr<std::atomic<std::uint64_t>> inbound_packets_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace qb::rtc::detail
