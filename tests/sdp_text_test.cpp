// SDP and candidate text as the host reads and writes it.
#include "rtc/session_description.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace qb;

namespace {

// Each agent line must come back with the transport in lower case and the generation and ufrag
// extensions after the type dropped, as the last case shows.
TEST(CandidateToInit, WritesTheStandardAttributeForm) {
  struct Case {
    std::string agent_line, expected;
  };
  const Case cases[] = {
      {"candidate:1 1 UDP 2015363327 10.213.0.1 48000 typ host",
       "candidate:1 1 udp 2015363327 10.213.0.1 48000 typ host"},
      {"candidate:5 1 UDP 1679819007 203.0.113.7 61000 typ srflx raddr 10.213.0.1 rport 48000",
       "candidate:5 1 udp 1679819007 203.0.113.7 61000 typ srflx raddr 10.213.0.1 rport 48000"},
      {"candidate:9 1 TCP 1015022079 10.213.0.1 9 typ host tcptype active",
       "candidate:9 1 tcp 1015022079 10.213.0.1 9 typ host tcptype active"},
      {"candidate:2 1 UDP 2015363327 10.213.0.2 41000 typ host generation 0 ufrag abcd",
       "candidate:2 1 udp 2015363327 10.213.0.2 41000 typ host"},
  };
  for (const auto &c : cases) {
    // The leading 3 does not reach the result: in every case here sdp_mid is empty,
    // sdp_mline_index is 0 and no username fragment is set.
    auto init = rtc::candidate_to_init({3, c.agent_line});
    ASSERT_TRUE(init) << c.agent_line;
    EXPECT_EQ(init->candidate, c.expected);
    EXPECT_EQ(init->sdp_mid, std::optional<std::string>(""));
    EXPECT_EQ(init->sdp_mline_index, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(init->username_fragment);
  }
  // A line with too few fields is refused.
  EXPECT_FALSE(rtc::candidate_to_init({0, "candidate:1 1 UDP 5"}));
}

TEST(OfferFromSdp, RefusesTextThatIsNoSessionDescription) {
  // Empty text, plain words and a bare version line are all refused; the smallest text accepted
  // adds origin, session name, timing and one data-channel media section.
  for (std::string text : {"", "garbage", "v=0\r\n"})
    EXPECT_FALSE(rtc::offer_from_sdp(text)) << text;
  auto ok = rtc::offer_from_sdp("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                "c=IN IP4 0.0.0.0\r\n");
  EXPECT_TRUE(ok);
}

} // namespace
