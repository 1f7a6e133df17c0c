#pragma once
// Retransmission of the video in answer to the viewer's negative acknowledgements (RFC 4588), by
// webrtcbin's own RTX sender; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "retransmission.hpp is internal to src/rtc"
#endif
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>

namespace qb::rtc::detail {

// How long a sent packet stays at hand for a retransmission: long enough for a request, its
// answer and a second try of both on a slow link.
inline constexpr std::chrono::milliseconds RETRANSMISSION_HISTORY{1500};
// A bound in packets as well, for a stream far above its bit rate.
inline constexpr unsigned RETRANSMISSION_HISTORY_PACKETS = 2000;

// The answer pairs the offered rtx format with the H.264 format it picks, and retransmits on
// request; an offer without rtx still gets the plain stream.
void answer_negative_acknowledgements(GstWebRTCRTPTransceiver *transceiver);

// Names the stream's SSRC in the codec preferences, so that the answer groups it with its
// retransmission SSRC (a=ssrc-group:FID) and the viewer ties the two together; the payloader sends
// under that SSRC.
void name_video_ssrc(GstCaps *preferences, GstElement *payloader);

// Gives every RTX sender that webrtcbin makes from now on the history above.
void keep_retransmission_history(GstElement *webrtc);

} // namespace qb::rtc::detail
