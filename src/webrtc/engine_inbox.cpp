/*
 * Keeps the engine loop's events in arrival order under one mutex, and counts only messages
 * against the byte limit. Producers call post for other events and push_message for messages, and
 * both wake a waiting loop after the lock is released. push_message first clears waiting messages
 * of the same connection, oldest first, and drops the new message when it still does not fit. next
 * takes the front event or waits on a one-slot bell. close empties the queue so that next returns
 * nullopt.
 */
#include "webrtc/engine_inbox.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace qb::webrtc {
namespace {

bool is_offer(const EngineEvent &event) {
  return event.kind == EngineEvent::Kind::message &&
         std::holds_alternative<signaling::OfferMessage>(event.message);
}

} // namespace

void EngineInbox::take(EngineEvent event) {
  bytes_ += event.bytes;
  items_.push_back(std::move(event));
  stats_.queued_bytes = bytes_;
  stats_.peak_queued_bytes = std::max(stats_.peak_queued_bytes, bytes_);
}

void EngineInbox::wake(std::vector<Bell> &bells) {
  for (auto &bell : bells)
    bell.try_send(0);
  bells.clear();
}

bool EngineInbox::post(EngineEvent event) {
  std::vector<Bell> woken;
  {
    std::lock_guard lock(m_);
    if (closed_)
      return false;
    // A size of zero keeps non-message events out of the bound, so they are never refused for lack
    // of room.
    event.bytes = 0;
    take(std::move(event));
    woken = std::exchange(receivers_, {});
  }
  wake(woken);
  return true;
}

template <class Which> void EngineInbox::drop_queued(std::uint64_t connection, Which which) {
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->kind != EngineEvent::Kind::message || it->tag != connection || !which(*it)) {
      ++it;
      continue;
    }
    bytes_ -= it->bytes;
    ++stats_.messages_dropped;
    if (is_offer(*it))
      ++stats_.offers_dropped;
    it = items_.erase(it);
    // Only a policy with `once` set stops early: as soon as an incoming message of `room` bytes
    // fits.
    if (which.once && fits(which.room))
      break;
  }
  stats_.queued_bytes = bytes_;
}

namespace {

// Which queued messages may go for a new one: `once` stops as soon as there is room for it.
struct Offers {
  bool operator()(const EngineEvent &e) const { return is_offer(e); }
  static constexpr bool once = false;
  std::size_t room = 0;
};
struct AllMessages {
  bool operator()(const EngineEvent &) const { return true; }
  static constexpr bool once = false;
  std::size_t room = 0;
};
struct Candidates {
  bool operator()(const EngineEvent &e) const { return !is_offer(e); }
  static constexpr bool once = true;
  std::size_t room = 0;
};

} // namespace

bool EngineInbox::push_message(EngineEvent event) {
  std::vector<Bell> woken;
  {
    std::lock_guard lock(m_);
    // This count comes before the closed check, so messages refused after close are counted too.
    ++stats_.messages_taken;
    if (closed_)
      return false;
    const bool offer = is_offer(event);
    if (offer)
      drop_queued(event.tag, Offers{});
    // Example with a 100-byte limit and 90 bytes queued: a 30-byte candidate drops that
    // connection's oldest non-offer messages until 70 bytes or fewer remain, or until the queue is
    // empty.
    if (!fits(event.bytes) && offer)
      drop_queued(event.tag, AllMessages{});
    else if (!fits(event.bytes))
      drop_queued(event.tag, Candidates{event.bytes});
    if (!fits(event.bytes)) {
      // Others' messages fill it (a connection that has gone): this one is the one to drop.
      ++stats_.messages_dropped;
      // This returns true although nothing was queued; the drop shows only in messages_dropped.
      return true;
    }
    take(std::move(event));
    woken = std::exchange(receivers_, {});
  }
  wake(woken);
  return true;
}

rt::Async<std::optional<EngineEvent>> EngineInbox::next() {
  for (;;) {
    std::optional<rt::Receiver<char>> bell;
    std::optional<EngineEvent> event;
    {
      std::lock_guard lock(m_);
      if (closed_)
        co_return std::nullopt;
      if (!items_.empty()) {
        event.emplace(std::move(items_.front()));
        items_.pop_front();
        bytes_ -= event->bytes;
        stats_.queued_bytes = bytes_;
      } else {
        // The bell is registered before the lock is released, and its one slot keeps a ring that
        // comes before receive starts, so no event is missed.
        auto [tx, rx] = rt::make_queue<char>(1);
        receivers_.push_back(std::move(tx));
        bell.emplace(std::move(rx));
      }
    }
    if (event)
      co_return event;
    auto rung = co_await bell->receive();
    (void)rung;
  }
}

bool EngineInbox::offer_waiting(std::uint64_t connection) const {
  std::lock_guard lock(m_);
  return std::any_of(items_.begin(), items_.end(), [&](const EngineEvent &queued) {
    return is_offer(queued) && queued.tag == connection;
  });
}

void EngineInbox::close() {
  std::vector<Bell> woken;
  std::deque<EngineEvent> dropped;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    // The dropped events are destroyed when the function returns, after the lock is released.
    dropped = std::exchange(items_, {});
    bytes_ = 0;
    stats_.queued_bytes = 0;
    woken = std::exchange(receivers_, {});
  }
  wake(woken);
}

EngineInboxStats EngineInbox::stats() const {
  std::lock_guard lock(m_);
  return stats_;
}

} // namespace qb::webrtc
