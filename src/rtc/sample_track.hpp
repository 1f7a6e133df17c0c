#pragma once
// The H.264 sample track and the branch that takes its samples into webrtcbin; internal to the
// WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "sample_track.hpp is internal to src/rtc"
#endif
#include "rtc/gst_glue.hpp"
#include "rtc/key_frame_throttle.hpp"
#include "rtc/video_track.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::rtc::detail {

class SampleTrack final : public VideoTrack {
public:
  explicit SampleTrack(std::string mime);
  ~SampleTrack() override;

  rt::Async<Result<>> write_sample(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                   std::chrono::milliseconds duration) override;
  bool take_key_frame_request() override;

  // Builds the branch that takes the samples to webrtcbin (appsrc, h264parse, rtph264pay) and a
  // send-only video transceiver for it, before any offer: the offer's video section takes it.
  Result<> attach(GstElement *pipeline, GstElement *webrtc);
  // The answer fixed the payload type and, if the viewer takes it (0: it does not), the id of the
  // playout-delay header extension.
  void negotiated(int payload_type, int playout_delay_id = 0);
  // DTLS is up: the kept pictures go first, then samples flow.
  void connected();
  void unbind();
  bool bound();

  const std::string mime_type;

private:
  // About two seconds of pictures at the encoder's key-frame interval, and a bound for any other.
  static constexpr std::size_t MAX_HELD_SAMPLES = 120;

  // An access unit that holds an IDR picture or a sequence parameter set (Annex B).
  void bind(GstElement *appsrc, GstElement *payloader);
  static bool is_key_frame(const std::vector<std::uint8_t> &au);
  static GstPadProbeReturn on_upstream_event(GstPad *, GstPadProbeInfo *info, gpointer data);
  static GstPadProbeReturn on_rtp_out(GstPad *, GstPadProbeInfo *info, gpointer data);
  void flush_held_locked();
  GstFlowReturn push_locked(std::shared_ptr<const std::vector<std::uint8_t>> data,
                            std::chrono::milliseconds duration);

  std::mutex m_;
  GstElement *appsrc_ = nullptr;
  GstElement *payloader_ = nullptr;
  bool negotiated_ = false;
  bool connected_ = false;
  std::vector<
      std::pair<std::shared_ptr<const std::vector<std::uint8_t>>, std::chrono::milliseconds>>
      held_;
  GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;
  // What the viewer's requests left for the video loop to take. Shared with the pad probe, which
  // may run on a streaming thread as the track goes.
  struct KeyFrameRequests {
    std::atomic<bool> wanted{false};
    KeyFrameThrottle throttle;
  };
  std::shared_ptr<KeyFrameRequests> key_frames_ = std::make_shared<KeyFrameRequests>();
  GstPad *probe_pad_ = nullptr;
  gulong probe_ = 0;
  GstPad *rtp_pad_ = nullptr;
  gulong rtp_probe_ = 0;
};

} // namespace qb::rtc::detail
