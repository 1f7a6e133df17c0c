#pragma once
// Offers whose bundled sections each carry their own ICE credentials. RFC 8843 allows that, and
// aiortc sends it, but webrtcbin refuses such an offer. Under BUNDLE only the tagged section's
// transport is used, so nothing is lost by making the others say the same.
#include <string>
#include <string_view>

namespace qb::rtc {

// Gives every bundled section other than its group's tag (the first mid of the group) the tag's
// ice-ufrag and ice-pwd, and drops that section's candidate lines. Everything else, line endings
// included, stays as it was; an offer without a BUNDLE group comes back unchanged.
std::string share_bundle_transport(std::string_view sdp);

} // namespace qb::rtc
