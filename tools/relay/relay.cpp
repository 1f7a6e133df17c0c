// quillbeam-relay: a small WebSocket relay for signaling. Two connections on one path /ws/<id>
// are paired; every text message from one goes, unchanged, to the other.
//
// Messages a connection sends while alone on its path are held (up to kPendingMessages /
// kPendingBytes per path, later ones dropped) and delivered when a peer joins, but only while that
// connection has never had a partner; they are dropped if their sender leaves first. The viewer
// sends its offer right after connecting, so a viewer that arrives before the host (or while the
// host reconnects) still gets its offer through. Once a connection has had a partner, what it
// sends while alone was meant for the one that left (an answer to a departed viewer), so it is
// dropped: nothing stale reaches a later peer.
//
// Memory and descriptors have global bounds, so that lone or slow peers cannot exhaust the
// machine: every text held (lone backlogs and messages queued for slow readers) shares one budget
// (--max-pending-bytes); when it is full the oldest lone backlog is dropped first, then the new
// lone message, and a reader whose queue cannot grow is disconnected. Open connections are capped
// (--max-connections, lowered to what the descriptor limit allows); one beyond the cap is answered
// 503. A connection that has not finished its upgrade within --handshake-timeout is closed.
//
// Refused: other paths (404), requests without an upgrade or with a Sec-WebSocket-Key that is not
// the base64 form of 16 bytes (400), a third connection on a path (409). A message over kMaxMessage
// closes its sender's connection (close code 1009). A receiver that falls too far behind is
// disconnected. Binary messages are dropped. Idle connections are pinged, and dropped when they
// stop answering (within about 30 seconds), so a peer that vanished without closing frees its
// slot; a peer that closes frees it at once.
//
// Usage: quillbeam-relay [--listen ADDRESS:PORT] [--max-connections N] [--max-pending-bytes N]
//                        [--handshake-timeout SECONDS]
// Defaults: 127.0.0.1:8765 (port 0 picks a free one), 1024 connections, 64 MiB, 10 seconds. Once
// listening it prints "quillbeam-relay listening on ADDRESS:PORT"; SIGTERM or SIGINT ends it with
// status 0.
#include "core/console.hpp"
#include "runtime/unhandled_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
template <class T = void> using Async = asio::awaitable<T>;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 1u << 20;
constexpr std::size_t kPendingMessages = 128;
constexpr std::size_t kPendingBytes = 4u << 20;
constexpr std::size_t kOutboxMessages = 1024;
constexpr std::size_t kOutboxBytes = 16u << 20;
constexpr std::size_t kMaxIdLength = 256;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Connections over the cap still get their 503 while no more than this many are being refused;
// beyond that they are closed at once. Descriptors for them, and for the process itself, are
// kept out of the connection cap.
constexpr std::size_t kMaxRefusing = 32;
constexpr std::size_t kDescriptorReserve = kMaxRefusing + 32;

struct Limits {
  std::size_t max_connections = 1024;
  std::size_t max_pending_bytes = 64u << 20;
  Clock::duration handshake_timeout = std::chrono::seconds(10);
};

struct Room;

// Counts what every path holds and the open connections. Everything runs on the one thread of the
// io_context, so no locks.
class Relay {
public:
  explicit Relay(Limits limits) : limits_(limits) {}
  const Limits &limits() const { return limits_; }

  std::shared_ptr<Room> room_for(const std::string &id);
  void release(const std::shared_ptr<Room> &room);

  bool admit() {
    if (open_ >= limits_.max_connections)
      return false;
    ++open_;
    return true;
  }
  void leave() { --open_; }
  std::size_t refusing = 0;

  // Takes `n` bytes of the shared budget, dropping the oldest lone backlogs (never `keep`'s) until
  // they fit; false when they do not fit even then.
  bool reserve(std::size_t n, const Room *keep);
  void unreserve(std::size_t n) { held_ -= n; }
  std::list<Room *>::iterator backlog_started(Room *room) {
    return backlogs_.insert(backlogs_.end(), room);
  }
  void backlog_ended(std::list<Room *>::iterator it) { backlogs_.erase(it); }

private:
  Limits limits_;
  std::size_t open_ = 0;
  std::size_t held_ = 0;
  std::list<Room *> backlogs_; // rooms holding a lone backlog, oldest first
  // Last, so that rooms still holding a backlog at exit go before the list they are in.
  std::map<std::string, std::shared_ptr<Room>> rooms_;
};

// One accepted connection.
struct Peer {
  Peer(Relay &relay, beast::tcp_stream stream)
      : relay(relay), ws(std::move(stream)), wake(ws.get_executor()) {}
  ~Peer() { relay.unreserve(outbox_bytes); }
  Relay &relay;
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake; // rings when the outbox gets a text or the peer closes
  // The front one is being written while the write loop runs; all of them count in the budget
  // until written.
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  bool joined = false;    // its upgrade has been answered
  bool partnered = false; // has been joined at the same time as another connection on its path
  bool closing = false;

  void push(std::string text) {
    if (closing)
      return;
    // A receiver this far behind, or one whose queue the shared budget cannot hold, is gone in
    // all but name.
    if (outbox.size() >= kOutboxMessages || outbox_bytes + text.size() > kOutboxBytes ||
        !relay.reserve(text.size(), nullptr)) {
      shut();
      return;
    }
    outbox_bytes += text.size();
    outbox.push_back(std::move(text));
    wake.cancel();
  }
  void shut() {
    if (closing)
      return;
    closing = true;
    // The texts stay until the peer goes (a write may still be reading the front one); their
    // budget is free now.
    relay.unreserve(outbox_bytes);
    outbox_bytes = 0;
    wake.cancel();
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).cancel();
  }
};

struct Room {
  explicit Room(Relay &relay) : relay(relay) {}
  ~Room() { drop_pending(); }
  Relay &relay;
  std::string id;
  Peer *peers[2] = {nullptr, nullptr};
  Peer *pending_from = nullptr;
  std::deque<std::string> pending;
  std::size_t pending_bytes = 0;
  std::optional<std::list<Room *>::iterator> backlog; // our place in the relay's backlog order

  bool full() const { return peers[0] && peers[1]; }
  bool empty() const { return !peers[0] && !peers[1]; }
  Peer *other(const Peer *p) const { return peers[0] == p ? peers[1] : peers[0]; }
  void add(Peer *p) { (peers[0] ? peers[1] : peers[0]) = p; }
  void remove(Peer *p) {
    for (auto &slot : peers)
      if (slot == p)
        slot = nullptr;
    if (pending_from == p)
      drop_pending();
  }
  void drop_pending() {
    relay.unreserve(pending_bytes);
    if (backlog)
      relay.backlog_ended(*backlog);
    backlog.reset();
    pending.clear();
    pending_bytes = 0;
    pending_from = nullptr;
  }

  void forward(Peer *from, std::string text) {
    Peer *to = other(from);
    if (to && to->joined) {
      to->push(std::move(text));
      return;
    }
    if (from->partnered)
      return;
    if (pending_from && pending_from != from)
      drop_pending();
    if (pending.size() >= kPendingMessages || pending_bytes + text.size() > kPendingBytes)
      return;
    if (!relay.reserve(text.size(), this))
      return;
    if (!backlog)
      backlog = relay.backlog_started(this);
    pending_from = from;
    pending_bytes += text.size();
    pending.push_back(std::move(text));
  }

  // `p`'s upgrade is being answered: it receives what its partner sent while it was not there.
  void joined(Peer *p) {
    p->joined = true;
    if (Peer *partner = other(p); partner && partner->joined)
      p->partnered = partner->partnered = true;
    if (pending_from && pending_from != p) {
      auto texts = std::move(pending);
      drop_pending(); // their budget passes to p's outbox
      for (auto &text : texts)
        p->push(std::move(text));
    }
  }
};

std::shared_ptr<Room> Relay::room_for(const std::string &id) {
  auto &room = rooms_[id];
  if (!room) {
    room = std::make_shared<Room>(*this);
    room->id = id;
  }
  return room;
}

void Relay::release(const std::shared_ptr<Room> &room) {
  if (room->empty())
    rooms_.erase(room->id);
}

bool Relay::reserve(std::size_t n, const Room *keep) {
  const std::size_t limit = limits_.max_pending_bytes;
  if (held_ + n > limit) {
    // Drop nothing for a text that would not fit even with every other backlog gone.
    std::size_t droppable = 0;
    for (const Room *room : backlogs_)
      if (room != keep)
        droppable += room->pending_bytes;
    if (held_ - droppable + n > limit)
      return false;
  }
  for (auto it = backlogs_.begin(); held_ + n > limit && it != backlogs_.end();) {
    Room *room = *it++; // drop_pending unlinks this room, not the next one
    if (room != keep)
      room->drop_pending();
  }
  held_ += n;
  return true;
}

// "/ws/<id>": the id is whatever the user typed (the page puts it into the URL unchanged), so any
// short run of visible characters without a "/" will do; ids are only compared, never interpreted.
std::optional<std::string> room_id(std::string_view target) {
  constexpr std::string_view prefix = "/ws/";
  if (!target.starts_with(prefix))
    return std::nullopt;
  std::string_view id = target.substr(prefix.size());
  if (id.empty() || id.size() > kMaxIdLength)
    return std::nullopt;
  for (unsigned char c : id)
    if (c <= 0x20 || c >= 0x7f || c == '/')
      return std::nullopt;
  return std::string(id);
}

// RFC 6455: the key is the base64 form of 16 bytes, which is always 22 characters and "==", the
// last of the 22 carrying 2 bits and 4 zero bits.
bool valid_websocket_key(const http::request<http::empty_body> &request) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (request.count(http::field::sec_websocket_key) != 1)
    return false;
  std::string_view key = request[http::field::sec_websocket_key];
  if (key.size() != 24 || !key.ends_with("=="))
    return false;
  for (std::size_t i = 0; i < 22; ++i) {
    auto value = alphabet.find(key[i]);
    if (value == std::string_view::npos || (i == 21 && (value & 0x0f) != 0))
      return false;
  }
  return true;
}

Async<void> refuse(beast::tcp_stream &stream, http::status status, unsigned version,
                   Clock::time_point deadline) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "quillbeam-relay");
  res.set(http::field::content_type, "text/plain");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_at(deadline);
  co_await http::async_write(stream, res, as_result);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

Async<void> write_loop(std::shared_ptr<Peer> peer) {
  while (!peer->closing) {
    if (peer->outbox.empty()) {
      peer->wake.expires_at(asio::steady_timer::time_point::max());
      co_await peer->wake.async_wait(as_result);
      continue;
    }
    peer->ws.text(true);
    auto [ec, n] = co_await peer->ws.async_write(asio::buffer(peer->outbox.front()), as_result);
    if (ec || peer->closing) {
      peer->shut();
      break;
    }
    std::size_t size = peer->outbox.front().size();
    peer->outbox.pop_front();
    peer->outbox_bytes -= size;
    peer->relay.unreserve(size);
  }
}

// The head of an upgrade request, read by `deadline`; nothing when it is not HTTP, is too large,
// comes too slowly or the client is gone.
Async<std::optional<http::request<http::empty_body>>>
read_request(beast::tcp_stream &stream, beast::flat_buffer &buffer, Clock::time_point deadline) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  stream.expires_at(deadline);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
  if (ec)
    co_return std::nullopt;
  co_return parser.release();
}

struct Admission {
  Relay &relay;
  ~Admission() { relay.leave(); }
};

Async<void> serve(Relay &relay, tcp::socket socket) {
  Admission admission{relay};
  // One deadline for the whole upgrade: a client that sends its request slowly, or never reads
  // the answer, gives its descriptor back when it runs out.
  const auto deadline = Clock::now() + relay.limits().handshake_timeout;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto read = co_await read_request(stream, buffer, deadline);
  if (!read)
    co_return; // not HTTP, too large, too slow or gone: just close
  auto request = std::move(*read);

  auto id = room_id(request.target());
  if (!id) {
    co_await refuse(stream, http::status::not_found, request.version(), deadline);
    co_return;
  }
  if (!websocket::is_upgrade(request) || !valid_websocket_key(request)) {
    co_await refuse(stream, http::status::bad_request, request.version(), deadline);
    co_return;
  }
  auto room = relay.room_for(*id);
  if (room->full()) {
    co_await refuse(stream, http::status::conflict, request.version(), deadline);
    co_return;
  }

  auto peer = std::make_shared<Peer>(relay, std::move(stream));
  room->add(peer.get()); // holds the slot during the handshake, so a third is refused
  beast::get_lowest_layer(peer->ws).expires_never();
  // Short idle limit with keep-alive pings: a viewer whose network vanished must not hold its
  // path for long, or the next viewer of that session is refused.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout =
      std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  limits.idle_timeout = kIdleTimeout;
  limits.keep_alive_pings = true;
  peer->ws.set_option(limits);
  peer->ws.read_message_max(kMaxMessage);
  // Joined as the 101 goes out, not after: a client may start talking to its partner as soon as
  // it reads it, and what the partner says then is meant for it.
  peer->ws.set_option(websocket::stream_base::decorator(
      [room = room.get(), p = peer.get()](websocket::response_type &res) {
        if (res.result() == http::status::switching_protocols)
          room->joined(p);
      }));
  // Bytes that followed the request (a client may send its first frame at once) are kept.
  auto [aec] = co_await peer->ws.async_accept(request, as_result);
  if (!aec) {
    limits.handshake_timeout = relay.limits().handshake_timeout; // from now on for closing
    peer->ws.set_option(limits);
    asio::co_spawn(peer->ws.get_executor(), write_loop(peer), qb::rt::report_errors);
    for (;;) {
      beast::flat_buffer message;
      auto [ec, n] = co_await peer->ws.async_read(message, as_result);
      if (ec)
        break; // closed, too big, bad frame or gone
      if (!peer->ws.got_text())
        continue;
      room->forward(peer.get(), beast::buffers_to_string(message.data()));
    }
  }
  room->remove(peer.get());
  relay.release(room);
  peer->shut();
}

// A connection over the cap: its request is read so that the client sees the answer, not a reset.
Async<void> refuse_busy(Relay &relay, tcp::socket socket) {
  ++relay.refusing;
  struct Done {
    Relay &relay;
    ~Done() { --relay.refusing; }
  } done{relay};
  const auto deadline = Clock::now() + std::min<Clock::duration>(relay.limits().handshake_timeout,
                                                                 std::chrono::seconds(2));
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto request = co_await read_request(stream, buffer, deadline);
  if (!request)
    co_return;
  co_await refuse(stream, http::status::service_unavailable, request->version(), deadline);
}

Async<void> accept_loop(Relay &relay, tcp::acceptor &acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_result);
    if (ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: pause, then go on.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(as_result);
      continue;
    }
    if (relay.admit())
      asio::co_spawn(acceptor.get_executor(), serve(relay, std::move(socket)),
                     qb::rt::report_errors);
    else if (relay.refusing < kMaxRefusing)
      asio::co_spawn(acceptor.get_executor(), refuse_busy(relay, std::move(socket)),
                     qb::rt::report_errors);
    // else the socket closes here
  }
}

std::optional<tcp::endpoint> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long n = std::stoul(port);
  if (n > 65535)
    return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(n));
}

std::string show(const tcp::endpoint &ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::optional<std::size_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::size_t n = std::stoull(std::string(text));
  if (n == 0)
    return std::nullopt;
  return n;
}

std::optional<Clock::duration> parse_seconds(std::string_view text) {
  std::string s(text);
  char *end = nullptr;
  double seconds = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400)
    return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The descriptor limit decides how many connections can really be open: raise the soft limit as
// far as needed and allowed, and lower the cap to what it permits, so that accept never fails for
// want of a descriptor while good pairs are still arriving.
std::size_t fit_descriptor_limit(std::size_t max_connections) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return max_connections;
  const rlim_t want = max_connections + kDescriptorReserve;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want)
    return max_connections;
  std::size_t fit = rl.rlim_cur > kDescriptorReserve + 1 ? rl.rlim_cur - kDescriptorReserve : 1;
  std::cerr << "quillbeam-relay: at most " << fit << " connections (descriptor limit "
            << rl.rlim_cur << ")\n";
  return fit;
}

constexpr const char *kUsage =
    "usage: quillbeam-relay [--listen ADDRESS:PORT] [--max-connections N]\n"
    "                       [--max-pending-bytes N] [--handshake-timeout SECONDS]\n";

} // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:8765";
  Limits limits;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> value;
    if (i + 1 < argc)
      value = argv[i + 1];
    bool ok = value.has_value();
    if (ok && arg == "--listen") {
      listen = *value;
    } else if (ok && arg == "--max-connections") {
      auto n = parse_count(*value);
      ok = n.has_value();
      limits.max_connections = n.value_or(0);
    } else if (ok && arg == "--max-pending-bytes") {
      auto n = parse_count(*value);
      ok = n.has_value();
      limits.max_pending_bytes = n.value_or(0);
    } else if (ok && arg == "--handshake-timeout") {
      auto t = parse_seconds(*value);
      ok = t.has_value();
      limits.handshake_timeout = t.value_or(Clock::duration{});
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << kUsage;
      return 2;
    }
    ++i;
  }
  auto endpoint = parse_listen(listen);
  if (!endpoint) {
    std::cerr << "quillbeam-relay: not an address and port: " << listen << "\n";
    return 2;
  }
  limits.max_connections = fit_descriptor_limit(limits.max_connections);

  Relay relay(limits); // outlives the io_context and every connection in it
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(*endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "quillbeam-relay: cannot listen on " << listen << ": " << ec.message() << "\n";
    return 1;
  }

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) { ioc.stop(); });
  asio::co_spawn(ioc, accept_loop(relay, acceptor), qb::rt::report_errors);

  qb::console_line("quillbeam-relay listening on " + show(acceptor.local_endpoint()));
  ioc.run();
  return 0;
}
