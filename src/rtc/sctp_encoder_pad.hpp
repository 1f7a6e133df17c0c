#pragma once
// sctpenc's request pad as GStreamer lays it out (gstsctpenc.c, the same from 1.22 to 1.28), for
// the data channel's sender wake; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "sctp_encoder_pad.hpp is internal to src/rtc"
#endif
#include <gst/gst.h>

namespace qb::rtc::detail {

// Only its lock and the condition its sender waits on are touched, and only once the mirror has
// been found to hold for that pad.
struct EncoderPad {
  GstPad parent;
  guint16 stream_id;
  gboolean ordered;
  guint32 ppid;
  gint reliability;
  guint32 reliability_param;
  guint64 bytes_sent;
  GMutex lock;
  GCond cond;
  gboolean flushing;
  gboolean clear_to_send;
};

} // namespace qb::rtc::detail
