#pragma once
// What the WebRTC layer reads from and writes into SDP text; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "sdp_text.hpp is internal to src/rtc"
#endif
#include "core/error.hpp"
#include "rtc/session_description.hpp"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <optional>
#include <string>
#include <string_view>

namespace qb::rtc::detail {

bool iequals(std::string_view a, std::string_view b);

// webrtcbin's form of a description; the caller frees it.
Result<GstWebRTCSessionDescription *> to_gst(const SessionDescription &description);

// The payload type of the first H.264 format of the first video section.
std::optional<int> h264_payload_type(const GstSDPMessage *sdp);

// The id of the RTP header extension with this URI in the first video section; 0 if none.
int video_extension_id(const GstSDPMessage *sdp, std::string_view uri);
// Takes the offered extension into the answer's first video section.
void accept_video_extension(GstSDPMessage *answer, int id, std::string_view uri);

// The playout-delay extension's URI, as viewers offer it.
inline constexpr std::string_view PLAYOUT_DELAY_URI =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// webrtcbin derives the fingerprint from the whole PEM text it holds, key included, so the
// answer's fingerprint lines are written again from the certificate alone.
std::string with_fingerprint(std::string sdp, const std::string &fingerprint);

} // namespace qb::rtc::detail
