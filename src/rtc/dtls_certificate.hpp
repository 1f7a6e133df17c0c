#pragma once
// Each peer connection's own DTLS certificate, and the hook that hands it to that connection's
// DTLS elements; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "dtls_certificate.hpp is internal to src/rtc"
#endif
#include "core/error.hpp"

#include <glib.h>

#include <memory>
#include <string>

namespace qb::rtc::detail {

// Initialises GStreamer once and installs the certificate hook.
void ensure_gst();

// A fresh self-signed ECDSA P-256 certificate and its key, as PEM. webrtcbin's DTLS elements would
// otherwise share one process-wide certificate between all peer connections.
Result<std::string> make_dtls_certificate();

// "sha-256 AB:CD:..." of the certificate in a PEM text.
std::string certificate_fingerprint(const std::string &pem);

// DTLS elements made on `thread` from now on get `certificate` while it lives. `owner` only tells
// whose entry it is.
void route_certificate(GThread *thread, const void *owner,
                       std::weak_ptr<const std::string> certificate);
// Drops the entry `owner` made for `thread`, if it is still that one's.
void forget_operations_thread(GThread *thread, const void *owner);

} // namespace qb::rtc::detail
