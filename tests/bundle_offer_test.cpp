// Offers whose bundled sections carry credentials of their own are made to share the tag's.
#include "rtc/bundle_offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Joins lines with CRLF, the way every peer writes SDP.
std::string sdp(const std::vector<std::string> &lines, const std::string &eol = "\r\n") {
  // Each line gets an ending, the last included, so a built text ends with eol; passing "\n"
  // builds the line-feed variant of a case.
  std::string out;
  for (const auto &l : lines)
    out += l + eol;
  return out;
}

// Minimal session-level lines placed before every case's own lines.
const std::vector<std::string> SESSION = {"v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0"};

// Builds a full offer: the session lines, then head (the group and any session-level attributes),
// then the media sections in rest.
std::vector<std::string> with_session(std::vector<std::string> head,
                                      const std::vector<std::string> &rest) {
  std::vector<std::string> out = SESSION;
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// One offer and the exact text share_bundle_transport must return for it; name labels a failing
// case.
struct Case {
  const char *name;
  std::string offer;
  std::string expected;
};

// Expected texts are built from the same pieces as the offers, so each case differs from its offer
// only in the credential and candidate lines the function rewrites.
std::vector<Case> cases() {
  // A video section and a data section, each with its own credentials and candidates, as aiortc
  // sends them.
  const std::vector<std::string> video = {
      "m=video 9 UDP/TLS/RTP/SAVPF 97",
      "c=IN IP4 10.213.0.2",
      "a=recvonly",
      "a=mid:0",
      "a=rtpmap:97 H264/90000",
      "a=candidate:1 1 udp 2130706431 10.213.0.2 40001 typ host",
      "a=end-of-candidates",
      "a=ice-ufrag:AAAA",
      "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa",
      "a=fingerprint:sha-256 00:11",
      "a=setup:actpass"};
  // Same shape as the video section but with its own mid, credentials and candidate, so merging it
  // under the video section's transport shows in the output.
  const std::vector<std::string> data = {"m=application 9 DTLS/SCTP 5000",
                                         "c=IN IP4 10.213.0.2",
                                         "a=mid:1",
                                         "a=sctpmap:5000 webrtc-datachannel 65535",
                                         "a=candidate:2 1 udp 2130706431 10.213.0.2 40002 typ host",
                                         "a=end-of-candidates",
                                         "a=ice-ufrag:BBBB",
                                         "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb",
                                         "a=fingerprint:sha-256 00:11",
                                         "a=setup:actpass"};
  // The data section as expected after merging under video as the tag. Its candidate is gone and
  // it carries the tag's ufrag and pwd, while end-of-candidates, fingerprint and setup stay where
  // they were.
  const std::vector<std::string> data_shared = {
      "m=application 9 DTLS/SCTP 5000",          "c=IN IP4 10.213.0.2",         "a=mid:1",
      "a=sctpmap:5000 webrtc-datachannel 65535", "a=end-of-candidates",         "a=ice-ufrag:AAAA",
      "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa",        "a=fingerprint:sha-256 00:11", "a=setup:actpass"};
  // These lambdas take their vector by value and return the edited copy, so the base sections stay
  // unchanged for later cases.
  auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto replace = [](std::vector<std::string> lines, const std::string &from,
                    const std::string &to) {
    for (auto &l : lines)
      if (l == from)
        l = to;
    return lines;
  };
  // Drops every line starting with prefix, so "a=ice-" removes both the ufrag and the pwd.
  auto without = [](std::vector<std::string> lines, const std::string &prefix) {
    std::erase_if(lines, [&](const std::string &l) { return l.starts_with(prefix); });
    return lines;
  };
  // Video, mid 0, is listed first, so it is the tag in most cases.
  const std::string bundle = "a=group:BUNDLE 0 1";
  const std::vector<std::string> shared = join(video, data_shared);

  // Chromium's offer: one set of credentials everywhere, candidates only by trickle.
  auto chromium = join(without(video, "a=candidate:"), without(data_shared, "a=candidate:"));

  // The data section as tag: the video section takes its credentials.
  const std::vector<std::string> video_from_data =
      replace(replace(without(video, "a=candidate:"), "a=ice-ufrag:AAAA", "a=ice-ufrag:BBBB"),
              "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa", "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb");

  // Credentials at session level that the tag overrides; the other section had none of its own.
  const auto bare_data = without(without(data, "a=ice-"), "a=candidate:");
  // The expected bare data section: the tag's credentials are appended after its existing
  // attributes rather than taken from the session-level SSSS values.
  std::vector<std::string> bare_data_given = bare_data;
  bare_data_given.push_back("a=ice-ufrag:AAAA");
  bare_data_given.push_back("a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa");
  const std::vector<std::string> session_creds = {bundle, "a=ice-ufrag:SSSS",
                                                  "a=ice-pwd:ssssssssssssssssssssss"};

  // Both sections with session-level credentials only: nothing to add.
  const auto bare_video = without(video, "a=ice-");

  // The last case's tag has no credentials of its own, so the other section's pair is replaced by
  // the session-level SSSS pair and its candidate is dropped.
  return {
      {"separate credentials are shared and the other candidates dropped",
       sdp(with_session({bundle}, join(video, data))), sdp(with_session({bundle}, shared))},
      {"shared credentials without candidates are left alone",
       sdp(with_session({bundle}, chromium)), sdp(with_session({bundle}, chromium))},
      {"no BUNDLE group: nothing is touched", sdp(with_session({}, join(video, data))),
       sdp(with_session({}, join(video, data)))},
      {"a section outside the group keeps its own transport",
       sdp(with_session({"a=group:BUNDLE 0"}, join(video, data))),
       sdp(with_session({"a=group:BUNDLE 0"}, join(video, data)))},
      {"the tag is the group's first mid, not the first section",
       sdp(with_session({"a=group:BUNDLE 1 0"}, join(video, data))),
       sdp(with_session({"a=group:BUNDLE 1 0"}, join(video_from_data, data)))},
      {"line feeds alone stay line feeds", sdp(with_session({bundle}, join(video, data)), "\n"),
       sdp(with_session({bundle}, shared), "\n")},
      {"a section leaning on session credentials gets the tag's own",
       sdp(with_session(session_creds, join(video, bare_data))),
       sdp(with_session(session_creds, join(video, bare_data_given)))},
      {"a tag leaning on session credentials passes them on",
       sdp(with_session(session_creds, join(bare_video, data))),
       sdp(with_session(session_creds,
                        join(bare_video, replace(replace(without(data, "a=candidate:"),
                                                         "a=ice-ufrag:BBBB", "a=ice-ufrag:SSSS"),
                                                 "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb",
                                                 "a=ice-pwd:ssssssssssssssssssssss"))))},
  };
}

// Each result is compared with its expected text byte for byte, line endings included.
TEST(ShareBundleTransport, Cases) {
  for (const auto &c : cases())
    EXPECT_EQ(qb::rtc::share_bundle_transport(c.offer), c.expected) << c.name;
}

TEST(ShareBundleTransport, LastLineWithoutEnding) {
  // An added attribute goes before the end and the text still ends as it did.
  std::string offer = "v=0\r\na=group:BUNDLE 0 1\r\nm=video 9 X 97\r\na=mid:0\r\n"
                      "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\nm=application 9 Y 5000\r\na=mid:1";
  // The added ufrag and pwd go after the final a=mid:1, with the CRLF the other lines use inserted
  // before them, and the text again ends without an ending.
  EXPECT_EQ(qb::rtc::share_bundle_transport(offer),
            "v=0\r\na=group:BUNDLE 0 1\r\nm=video 9 X 97\r\na=mid:0\r\n"
            "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\nm=application 9 Y 5000\r\na=mid:1\r\n"
            "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa");
  // Empty text and text with no SDP lines come back unchanged.
  EXPECT_EQ(qb::rtc::share_bundle_transport(""), "");
  EXPECT_EQ(qb::rtc::share_bundle_transport("not sdp"), "not sdp");
}

} // namespace
