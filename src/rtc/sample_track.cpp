// The sample track and its H.264 branch into webrtcbin: whole access units in, RTP out once
// negotiated and connected; until then the pictures since the last key frame are kept.
#include "rtc/sample_track.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/retransmission.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/webrtc/webrtc.h>

namespace qb::rtc {
namespace detail {

SampleTrack::SampleTrack(std::string mime) : mime_type(std::move(mime)) {}

SampleTrack::~SampleTrack() { unbind(); }

rt::Async<Result<>> SampleTrack::write_sample(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                              std::chrono::milliseconds duration) {
  std::lock_guard lock(m_);
  if (!appsrc_ || !data || data->empty())
    co_return Result<>{};
  if (negotiated_ && connected_) {
    // The branch refusing a sample (stopped under a live track, or broken) is the write's error.
    GstFlowReturn pushed = push_locked(data, duration);
    if (pushed != GST_FLOW_OK)
      co_return fail(std::string("Failed to send the sample: ") + gst_flow_get_name(pushed));
    co_return Result<>{};
  }
  // Not connected yet: nothing goes out (what would go now is lost), but the pictures since the
  // last key frame are kept, so that a desktop that does not change still reaches the viewer.
  if (is_key_frame(*data))
    held_.clear();
  if (is_key_frame(*data) || !held_.empty())
    held_.push_back({std::move(data), duration});
  if (held_.size() > MAX_HELD_SAMPLES)
    held_.clear();
  co_return Result<>{};
}

bool SampleTrack::take_key_frame_request() { return key_frames_->wanted.exchange(false); }

Result<> SampleTrack::attach(GstElement *pipeline, GstElement *webrtc) {
  GstElement *src = gst_element_factory_make("appsrc", nullptr);
  GstElement *parse = gst_element_factory_make("h264parse", nullptr);
  GstElement *pay = gst_element_factory_make("rtph264pay", nullptr);
  if (!src || !parse || !pay) {
    for (GstElement *e : {src, parse, pay})
      if (e)
        gst_object_unref(e);
    return fail("Missing GStreamer elements for H.264 sending");
  }
  GstCaps *src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
               src_caps, nullptr);
  gst_caps_unref(src_caps);
  g_object_set(pay, "config-interval", -1, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, parse, pay, nullptr);
  if (!gst_element_link_many(src, parse, pay, nullptr))
    return fail("Failed to link the H.264 sending branch");

  // The pad must exist before the offer is applied, so the offer's video section takes it.
  GstCaps *rtp_caps =
      gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000");
  GstPadTemplate *templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
  GstPad *sink = gst_element_request_pad(webrtc, templ, "sink_0", rtp_caps);
  gst_caps_unref(rtp_caps);
  if (!sink)
    return fail("Failed to add the video track");
  GstWebRTCRTPTransceiver *transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    // Answer only a format the encoder's output conforms to.
    GstCaps *prefs =
        gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
                             "packetization-mode=(string)1,profile=(string)constrained-baseline");
    name_video_ssrc(prefs, pay);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    answer_negative_acknowledgements(transceiver);
    gst_object_unref(transceiver);
  }
  GstPad *pay_src = gst_element_get_static_pad(pay, "src");
  GstPadLinkReturn linked = gst_pad_link(pay_src, sink);
  gst_object_unref(pay_src);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK)
    return fail("Failed to link the video track");
  for (GstElement *e : {pay, parse, src})
    gst_element_sync_state_with_parent(e);
  bind(src, pay);
  return {};
}

void SampleTrack::bind(GstElement *appsrc, GstElement *payloader) {
  std::lock_guard lock(m_);
  appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
  payloader_ = GST_ELEMENT(gst_object_ref(payloader));
  // The viewer's PLI and FIR come back up the branch as a force-key-unit event; appsrc would
  // drop it, so it is caught on the way.
  if (GstPad *pad = gst_element_get_static_pad(appsrc_, "src")) {
    probe_ = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &on_upstream_event,
                               new std::shared_ptr<KeyFrameRequests>(key_frames_), [](gpointer p) {
                                 delete static_cast<std::shared_ptr<KeyFrameRequests> *>(p);
                               });
    probe_pad_ = pad;
  }
}

void SampleTrack::negotiated(int payload_type, int playout_delay_id) {
  std::lock_guard lock(m_);
  if (!payloader_)
    return;
  g_object_set(payloader_, "pt", static_cast<guint>(payload_type), nullptr);
  // A remote screen is interactive: a playout delay of zero asks the viewer to show each frame
  // as soon as it is decoded instead of holding it in its jitter buffer. One-byte header
  // extensions take ids 1 to 14.
  if (playout_delay_id >= 1 && playout_delay_id <= 14 && !rtp_pad_) {
    if (GstPad *pad = gst_element_get_static_pad(payloader_, "src")) {
      rtp_probe_ = gst_pad_add_probe(
          pad,
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          &on_rtp_out, GINT_TO_POINTER(playout_delay_id), nullptr);
      rtp_pad_ = pad;
    }
  }
  negotiated_ = true;
  flush_held_locked();
}

void SampleTrack::connected() {
  std::lock_guard lock(m_);
  connected_ = true;
  flush_held_locked();
  // A fresh key frame right away: what was sent while the viewer's side was still being set up
  // may never have been decoded. It also answers the viewer's first requests.
  key_frames_->throttle.grant(KeyFrameThrottle::Clock::now());
  key_frames_->wanted.store(true);
}

void SampleTrack::unbind() {
  std::lock_guard lock(m_);
  negotiated_ = false;
  connected_ = false;
  held_.clear();
  if (probe_pad_) {
    gst_pad_remove_probe(probe_pad_, probe_);
    gst_object_unref(std::exchange(probe_pad_, nullptr));
  }
  if (rtp_pad_) {
    gst_pad_remove_probe(rtp_pad_, rtp_probe_);
    gst_object_unref(std::exchange(rtp_pad_, nullptr));
  }
  if (appsrc_)
    gst_object_unref(std::exchange(appsrc_, nullptr));
  if (payloader_)
    gst_object_unref(std::exchange(payloader_, nullptr));
}

bool SampleTrack::bound() {
  std::lock_guard lock(m_);
  return appsrc_ != nullptr;
}

bool SampleTrack::is_key_frame(const std::vector<std::uint8_t> &au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      int type = au[i + 3] & 0x1f;
      if (type == 5 || type == 7)
        return true;
      i += 2;
    }
  }
  return false;
}

GstPadProbeReturn SampleTrack::on_upstream_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure *s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
      KeyFrameRequests &requests = **static_cast<std::shared_ptr<KeyFrameRequests> *>(data);
      if (requests.throttle.grant(KeyFrameThrottle::Clock::now()))
        requests.wanted.store(true);
    }
  }
  return GST_PAD_PROBE_OK;
}

namespace {

// Playout delay: 12 bits of minimum, 12 of maximum, in 10 ms units; both zero.
bool add_playout_delay(GstBuffer *buffer, int id) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp))
    return false;
  static const guint8 zero_delay[3] = {0, 0, 0};
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(id), zero_delay,
                                              sizeof zero_delay);
  gst_rtp_buffer_unmap(&rtp);
  return true;
}

} // namespace

GstPadProbeReturn SampleTrack::on_rtp_out(GstPad *, GstPadProbeInfo *info, gpointer data) {
  const int id = GPOINTER_TO_INT(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    add_playout_delay(buffer, id);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    gst_buffer_list_foreach(
        list,
        [](GstBuffer **buffer, guint, gpointer d) -> gboolean {
          *buffer = gst_buffer_make_writable(*buffer);
          add_playout_delay(*buffer, GPOINTER_TO_INT(d));
          return TRUE;
        },
        GINT_TO_POINTER(id));
  }
  return GST_PAD_PROBE_OK;
}

void SampleTrack::flush_held_locked() {
  if (!appsrc_ || !negotiated_ || !connected_)
    return;
  // A refusal here shows in the next write, which meets the same branch.
  for (auto &[data, duration] : std::exchange(held_, {}))
    push_locked(data, duration);
}

GstFlowReturn SampleTrack::push_locked(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                       std::chrono::milliseconds duration) {
  auto *keep = new std::shared_ptr<const std::vector<std::uint8_t>>(data);
  GstBuffer *buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t *>(data->data()), data->size(), 0,
      data->size(), keep, [](gpointer p) {
        delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>> *>(p);
      });
  GST_BUFFER_DURATION(buffer) =
      static_cast<GstClockTime>(std::chrono::nanoseconds(duration).count());
  // Time stamps from the pipeline clock, kept apart so that kept pictures sent in a burst
  // still have distinct RTP time stamps.
  GstClockTime now = 0;
  if (GstClock *clock = gst_element_get_clock(appsrc_)) {
    GstClockTime t = gst_clock_get_time(clock);
    GstClockTime base = gst_element_get_base_time(appsrc_);
    now = t > base ? t - base : 0;
    gst_object_unref(clock);
  }
  if (GST_CLOCK_TIME_IS_VALID(last_pts_) && now <= last_pts_)
    now = last_pts_ + GST_MSECOND;
  last_pts_ = now;
  GST_BUFFER_PTS(buffer) = now;
  return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
}

} // namespace detail

// The IDs are not kept: webrtcbin's answer does not take them, and the viewer reads neither.
std::shared_ptr<VideoTrack> make_sample_track(std::string mime_type, std::string /*track_id*/,
                                              std::string /*stream_id*/) {
  detail::ensure_gst();
  return std::make_shared<detail::SampleTrack>(std::move(mime_type));
}

} // namespace qb::rtc
