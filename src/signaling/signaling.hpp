#pragma once
// The host's side of the signaling protocol: the exact texts it writes, the rules by which it reads
// incoming texts, and the writer task that drains the outgoing queue into the WebSocket.
#include "core/ice_candidate_init.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "signaling/websocket_client.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qb::signaling {

// Room of the outgoing signaling queue (rt::make_queue<std::string>(SIGNALING_QUEUE_CAPACITY)).
inline constexpr std::size_t SIGNALING_QUEUE_CAPACITY = 32;

using qb::IceCandidateInit; // one record for signaling and the peer connection

// {"sdp":"<sdp, JSON-escaped>","type":"answer"}
std::string answer_message(std::string_view sdp);

// {"candidate":{"candidate":...,"sdpMLineIndex":...,"sdpMid":...,"usernameFragment":...}}, compact,
// keys sorted; an absent optional member is written as null.
std::string candidate_message(const IceCandidateInit &init);

// The host's own candidate message: the candidate text (with its "candidate:" prefix), "sdpMid" "",
// "sdpMLineIndex" 0 and "usernameFragment" null.
std::string host_candidate_message(std::string_view candidate);

// What the host makes of one incoming text message.
struct OfferMessage {
  std::string sdp; // empty when "sdp" is not a JSON string
};
struct CandidateMessage {
  // The record, or nullopt when the "candidate" member does not read as one (the message is then
  // dropped, after the host has noted that a candidate arrived).
  std::optional<IceCandidateInit> init;
};
enum class IgnoreReason {
  not_json,     // the text is not valid JSON
  not_object,   // an array, number, string, ...: no members
  not_an_offer, // it has "sdp" but "type" is not exactly "offer" (its "candidate" is not looked at)
  no_rule,      // neither "sdp" nor "candidate"
};
struct IgnoredMessage {
  IgnoreReason reason;
};
using IncomingMessage = std::variant<OfferMessage, CandidateMessage, IgnoredMessage>;

// Classifies a text message by the host's rules: a value with "sdp" is an offer when its "type" is
// exactly "offer" and ignored otherwise; else a value with "candidate" is a candidate message (the
// caller takes it only while it has a session); everything else is ignored.
IncomingMessage classify_incoming(std::string_view text);

// Reads an RTCIceCandidateInit from a JSON text: "candidate" a string; "sdpMid" and
// "usernameFragment" absent, null or strings; "sdpMLineIndex" absent, null or an integer 0..65535;
// other members ignored.
std::optional<IceCandidateInit> read_candidate_init(std::string_view json_text);

// The writer task: writes each queued text as one WebSocket text message, in queue order, each
// written out before the next is taken. Ends when every sender has gone and the queue is drained,
// or when a write fails; then it closes the queue (later and waiting sends fail, queued texts are
// dropped). Sends no close message and prints nothing.
rt::Async<void> signaling_writer(rt::Receiver<std::string> rx, WebSocketWriteHalf write);

} // namespace qb::signaling
