// SDP and candidate text: what the host reads from the viewer's offer and writes into its answer.
#include "rtc/sdp_text.hpp"
#include "rtc/gst_glue.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace qb::rtc {
namespace detail {

// Compares byte by byte after std::tolower, with each char cast to unsigned char first; strings of
// different lengths are unequal without any comparison.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// On success the parsed message goes straight into the new description, which
// gst_webrtc_session_description_new takes ownership of; the type maps Offer to OFFER and anything
// else to ANSWER.
Result<GstWebRTCSessionDescription *> to_gst(const SessionDescription &description) {
  GstSDPMessage *sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
    return fail("Failed to parse SDP");
  return gst_webrtc_session_description_new(
      description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
      sdp);
}

// Each format number goes through atoi and then the media's rtpmap to caps, and matches on an
// encoding-name of "H264" in any case; for formats "96 97" with 97 mapped to H264, the result is
// 97.
std::optional<int> h264_payload_type(const GstSDPMessage *sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0)
      continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps *caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (!caps)
        continue;
      const gchar *name =
          gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
      bool h264 = name && iequals(name, "H264");
      gst_caps_unref(caps);
      if (h264)
        return pt;
    }
    // The search ends at the first video section even when it has no H.264 format; later video
    // sections are never looked at.
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A null message yields nullptr; the const is cast away so that the answer's section can be
// changed through the result.
GstSDPMedia *first_video(const GstSDPMessage *sdp) {
  for (guint m = 0; sdp && m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, m);
    if (media->media && std::string_view(media->media) == "video")
      return const_cast<GstSDPMedia *>(media);
  }
  return nullptr;
}

} // namespace

// Returns 0 when there is no video section or no matching extmap line.
int video_extension_id(const GstSDPMessage *sdp, std::string_view uri) {
  const GstSDPMedia *media = first_video(sdp);
  for (guint i = 0; media && i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute *a = gst_sdp_media_get_attribute(media, i);
    if (!a->key || std::string_view(a->key) != "extmap" || !a->value)
      continue;
    // "ID[/direction] URI [attributes]"
    std::string_view v = a->value;
    auto space = v.find(' ');
    if (space == std::string_view::npos)
      continue;
    std::string_view rest = v.substr(space + 1);
    // The URI token runs to the next space or the end, so trailing attributes don't stop a match;
    // atoi stops at '/', so "3/sendrecv <uri>" gives 3.
    if (rest.substr(0, rest.find(' ')) == uri)
      return std::atoi(std::string(v.substr(0, space)).c_str());
  }
  return 0;
}

// Does nothing when the answer has no video section; the line is written as "id uri", with no
// direction.
void accept_video_extension(GstSDPMessage *answer, int id, std::string_view uri) {
  if (GstSDPMedia *media = first_video(answer))
    gst_sdp_media_add_attribute(media, "extmap",
                                (std::to_string(id) + " " + std::string(uri)).c_str());
}

// Replaces the whole value of every fingerprint line, hash name included, up to its line end.
std::string with_fingerprint(std::string sdp, const std::string &fingerprint) {
  if (fingerprint.empty())
    return sdp;
  const std::string key = "a=fingerprint:";
  for (std::size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at)) {
    std::size_t value = at + key.size();
    std::size_t end = sdp.find_first_of("\r\n", value);
    if (end == std::string::npos)
      end = sdp.size();
    sdp.replace(value, end - value, fingerprint);
    // The search resumes after the inserted text, so a fingerprint that contains the key is never
    // scanned again.
    at = value + fingerprint.size();
  }
  return sdp;
}

} // namespace detail

// The text is parsed only to check that it has a media section; the message is then freed and the
// original string is kept.
Result<SessionDescription> offer_from_sdp(std::string sdp) {
  detail::ensure_gst();
  if (!sdp.starts_with("v="))
    return fail("Failed to parse SDP: not a session description");
  GstSDPMessage *message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message)
    return fail("Failed to parse SDP");
  bool has_media = gst_sdp_message_medias_len(message) > 0;
  gst_sdp_message_free(message);
  if (!has_media)
    return fail("Failed to parse SDP: no media section");
  return SessionDescription{SdpType::Offer, std::move(sdp)};
}

// Fields are foundation, component, transport, priority, address, port, "typ" and type; extensions
// are read as name/value pairs. So "UDP ... typ host generation 0" becomes "udp ... typ host",
// with generation dropped.
Result<IceCandidateInit> candidate_to_init(const IceCandidate &candidate) {
  std::string_view text = candidate.line;
  if (text.starts_with("a="))
    text.remove_prefix(2);
  if (text.starts_with("candidate:"))
    text.remove_prefix(10);
  std::vector<std::string> f;
  std::istringstream in{std::string(text)};
  for (std::string token; in >> token;)
    f.push_back(token);
  if (f.size() < 8 || f[6] != "typ")
    return fail("Malformed ICE candidate");
  std::string transport = f[2];
  for (char &c : transport)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string> tcptype, raddr, rport;
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "tcptype")
      tcptype = f[i + 1];
    else if (f[i] == "raddr")
      raddr = f[i + 1];
    else if (f[i] == "rport")
      rport = f[i + 1];
  }
  std::string line = "candidate:" + f[0] + " " + f[1] + " " + transport + " " + f[3] + " " + f[4] +
                     " " + f[5] + " typ " + f[7];
  // tcptype is kept only for tcp candidates, and raddr/rport only when both are present.
  if (transport == "tcp" && tcptype)
    line += " tcptype " + *tcptype;
  if (raddr && rport)
    line += " raddr " + *raddr + " rport " + *rport;
  return IceCandidateInit{std::move(line), std::string(), 0, std::nullopt};
}

} // namespace qb::rtc
