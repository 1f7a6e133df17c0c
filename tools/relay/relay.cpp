// quillbeam-relay: a small WebSocket relay for signaling. Two connections on one path /ws/<id>
// are paired; every text message from one goes, unchanged, to the other.
//
// Messages sent while the other peer is absent are held (up to kPendingMessages / kPendingBytes,
// later ones dropped) and delivered when a peer joins; they are dropped if their sender leaves
// first. The viewer sends its offer right after connecting, so a viewer that arrives before the
// host still gets its offer through, and nothing stale reaches a later peer.
//
// Refused: other paths (404), requests without an upgrade (400), a third connection on a path
// (409). A message over kMaxMessage closes its sender's connection (close code 1009). A receiver
// that falls too far behind is disconnected. Binary messages are dropped. Idle connections are
// pinged, and dropped when they stop answering (within about 30 seconds), so a peer that
// vanished without closing frees its slot; a peer that closes frees it at once.
//
// Usage: quillbeam-relay [--listen ADDRESS:PORT] (default 127.0.0.1:8765; port 0 picks a free
// one). Once listening it prints "quillbeam-relay listening on ADDRESS:PORT"; SIGTERM or SIGINT
// ends it with status 0.
#include "lib/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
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

constexpr std::size_t kMaxMessage = 1u << 20;
constexpr std::size_t kPendingMessages = 128;
constexpr std::size_t kPendingBytes = 4u << 20;
constexpr std::size_t kOutboxMessages = 1024;
constexpr std::size_t kOutboxBytes = 16u << 20;
constexpr std::size_t kMaxIdLength = 256;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(30);

struct Room;

// One accepted connection. Everything runs on the one thread of the io_context, so no locks.
struct Peer {
  explicit Peer(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake; // rings when the outbox gets a text or the peer closes
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  bool joined = false; // the upgrade has completed
  bool closing = false;

  void push(std::string text) {
    if (closing)
      return;
    if (outbox.size() >= kOutboxMessages || outbox_bytes + text.size() > kOutboxBytes) {
      shut(); // a receiver this far behind is gone in all but name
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
    wake.cancel();
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).cancel();
  }
};

struct Room {
  std::string id;
  Peer *peers[2] = {nullptr, nullptr};
  Peer *pending_from = nullptr;
  std::deque<std::string> pending;
  std::size_t pending_bytes = 0;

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
    if (pending_from && pending_from != from)
      drop_pending();
    if (pending.size() >= kPendingMessages || pending_bytes + text.size() > kPendingBytes)
      return;
    pending_from = from;
    pending_bytes += text.size();
    pending.push_back(std::move(text));
  }

  // `p` has completed its upgrade: it receives what its partner sent while it was not there.
  void joined(Peer *p) {
    p->joined = true;
    if (pending_from && pending_from != p) {
      for (auto &text : pending)
        p->push(std::move(text));
      drop_pending();
    }
  }
};

class Relay {
public:
  std::shared_ptr<Room> room_for(const std::string &id) {
    auto &room = rooms_[id];
    if (!room) {
      room = std::make_shared<Room>();
      room->id = id;
    }
    return room;
  }
  void release(const std::shared_ptr<Room> &room) {
    if (room->empty())
      rooms_.erase(room->id);
  }

private:
  std::map<std::string, std::shared_ptr<Room>> rooms_;
};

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

Async<void> refuse(beast::tcp_stream &stream, http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "quillbeam-relay");
  res.set(http::field::content_type, "text/plain");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(kRequestTimeout);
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
    std::string text = std::move(peer->outbox.front());
    peer->outbox.pop_front();
    peer->outbox_bytes -= text.size();
    peer->ws.text(true);
    auto [ec, n] = co_await peer->ws.async_write(asio::buffer(text), as_result);
    if (ec)
      peer->shut();
  }
}

Async<void> serve(Relay &relay, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  stream.expires_after(kRequestTimeout);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_result);
  if (rec)
    co_return; // not HTTP, too large, too slow or gone: just close
  auto request = parser.release();

  auto id = room_id(request.target());
  if (!id) {
    co_await refuse(stream, http::status::not_found, request.version());
    co_return;
  }
  if (!websocket::is_upgrade(request)) {
    co_await refuse(stream, http::status::bad_request, request.version());
    co_return;
  }
  auto room = relay.room_for(*id);
  if (room->full()) {
    co_await refuse(stream, http::status::conflict, request.version());
    co_return;
  }

  auto peer = std::make_shared<Peer>(std::move(stream));
  room->add(peer.get()); // holds the slot during the handshake, so a third is refused
  beast::get_lowest_layer(peer->ws).expires_never();
  // Short idle limit with keep-alive pings: a viewer whose network vanished must not hold its
  // path for long, or the next viewer of that session is refused.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kRequestTimeout;
  limits.idle_timeout = kIdleTimeout;
  limits.keep_alive_pings = true;
  peer->ws.set_option(limits);
  peer->ws.read_message_max(kMaxMessage);
  // Bytes that followed the request (a client may send its first frame at once) are kept.
  auto [aec] = co_await peer->ws.async_accept(request, as_result);
  if (!aec) {
    room->joined(peer.get());
    asio::co_spawn(peer->ws.get_executor(), write_loop(peer), asio::detached);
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
    asio::co_spawn(acceptor.get_executor(), serve(relay, std::move(socket)), asio::detached);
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

} // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:8765";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::cerr << "usage: quillbeam-relay [--listen ADDRESS:PORT]\n";
      return 2;
    }
  }
  auto endpoint = parse_listen(listen);
  if (!endpoint) {
    std::cerr << "quillbeam-relay: not an address and port: " << listen << "\n";
    return 2;
  }

  Relay relay; // outlives the io_context and every connection in it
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
  asio::co_spawn(ioc, accept_loop(relay, acceptor), asio::detached);

  qb::console_line("quillbeam-relay listening on " + show(acceptor.local_endpoint()));
  ioc.run();
  return 0;
}
