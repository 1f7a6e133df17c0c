#pragma once
// Each peer connection's own DTLS certificate; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "dtls_certificate.hpp is internal to src/rtc"
#endif
#include "core/error.hpp"

#include <string>

namespace qb::rtc::detail {

// A fresh self-signed ECDSA P-256 certificate and its key, as PEM. webrtcbin's DTLS elements would
// otherwise share one process-wide certificate between all peer connections.
Result<std::string> make_dtls_certificate();

// "sha-256 AB:CD:..." of the certificate in a PEM text.
std::string certificate_fingerprint(const std::string &pem);

} // namespace qb::rtc::detail
