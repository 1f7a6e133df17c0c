#pragma once
// Session descriptions and ICE candidates as the signaling text carries them.
#include "core/error.hpp"
#include "core/ice_candidate_init.hpp"

#include <string>

namespace qb::rtc {

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// Builds an offer from SDP text; fails on text that is not SDP.
Result<SessionDescription> offer_from_sdp(std::string sdp);

using qb::IceCandidateInit; // one record for signaling and the peer connection

// A local candidate as the ICE agent reported it.
struct IceCandidate {
  unsigned mline_index = 0;
  std::string line; // "candidate:..." in the agent's own form
};

// The standard init form of a local candidate: "candidate:" and the RFC 8839 attribute (transport
// in lower case, tcptype/raddr/rport only), "sdpMid" "" and "sdpMLineIndex" 0, no user fragment.
Result<IceCandidateInit> candidate_to_init(const IceCandidate &candidate);

} // namespace qb::rtc
