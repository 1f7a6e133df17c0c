#pragma once
// What the host engine's loop waits on, in arrival order, bounded by the bytes of the signaling
// messages it holds rather than by their number: a message may be an offer of up to a mebibyte.
#include "core/error.hpp"
#include "runtime/sync.hpp"
#include "signaling/signaling.hpp"
#include "signaling/websocket_client.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb::webrtc {

// Room for signaling that arrived while the loop was busy (an offer path takes a while): the
// socket is drained into it at once, so the relay never sees the host as a slow reader.
inline constexpr std::size_t ENGINE_INBOX_BYTES = 32u << 20;
// What a message costs beside its text, so that a flood of tiny ones is bounded too.
inline constexpr std::size_t ENGINE_EVENT_OVERHEAD = 256;

// Everything the loop waits on, from the socket reader, the connector, the back-off timer, the
// current session's peer connection and the owner of the engine.
struct EngineEvent {
  enum class Kind { message, closed, connected, retry, viewer_gone, stop };
  Kind kind = Kind::message;
  std::uint64_t tag = 0; // the connection (message, closed, connected) or session (viewer_gone)
  signaling::IncomingMessage message = signaling::IgnoredMessage{signaling::IgnoreReason::no_rule};
  std::shared_ptr<Result<signaling::WebSocketClient>> connect_result;
  std::size_t bytes = 0; // a message's share of the bound: its text and the overhead
  std::string reason;    // why the connection ended (closed)
};

struct EngineInboxStats {
  std::uint64_t messages_taken = 0;   // messages the reader has handed in, dropped ones included
  std::uint64_t offers_dropped = 0;   // offers replaced before the loop ever saw them
  std::uint64_t messages_dropped = 0; // all that were dropped, offers included
  std::size_t queued_bytes = 0;
  std::size_t peak_queued_bytes = 0;
};

class EngineInbox {
public:
  explicit EngineInbox(std::size_t byte_limit = ENGINE_INBOX_BYTES) : limit_(byte_limit) {}
  EngineInbox(const EngineInbox &) = delete;
  EngineInbox &operator=(const EngineInbox &) = delete;

  // Anything but a message: always taken, never waits. False once closed.
  bool post(EngineEvent event);
  // A message from the reader; never waits, so the relay never sees the host as a slow reader.
  // An offer replaces the offers of its connection still waiting: the loop would only skip them.
  // Past the bound, what waits of the connection makes room: for an offer, all of it (it was for
  // the negotiation the offer replaces); for a candidate, the oldest candidates (more than the
  // bound of them is no viewer's). False once closed.
  bool push_message(EngineEvent event);
  // The next event; nullopt once closed.
  rt::Async<std::optional<EngineEvent>> next();
  // Whether an offer of that connection is waiting.
  bool offer_waiting(std::uint64_t connection) const;
  // Drops what waits and wakes the loop; later posts and pushes are refused.
  void close();
  EngineInboxStats stats() const;

private:
  using Bell = rt::Sender<char>;
  // Call with m_ held.
  void take(EngineEvent event);
  template <class Which> void drop_queued(std::uint64_t connection, Which which);
  void wake(std::vector<Bell> &bells);
  bool fits(std::size_t bytes) const { return bytes_ == 0 || bytes_ + bytes <= limit_; }

  const std::size_t limit_;
  mutable std::mutex m_;
  std::deque<EngineEvent> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  EngineInboxStats stats_;
  std::vector<Bell> receivers_; // the loop, while it waits for an event
};

} // namespace qb::webrtc
