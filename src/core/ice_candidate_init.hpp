#pragma once
// An ICE candidate in the form of the browser's RTCIceCandidateInit, as signaling reads and writes
// it and the peer connection takes it.
#include <cstdint>
#include <optional>
#include <string>

namespace qb {

struct IceCandidateInit {
  std::string candidate; // "candidate:" and the attribute, or empty for the end of candidates
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const IceCandidateInit &) const = default;
};

} // namespace qb
