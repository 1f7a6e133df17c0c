// The only translation unit of the signaling module that includes Boost.Beast.
#include "signaling/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qb::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace detail {

// Lives as long as either half or an operation in flight holds it; dropping it closes the socket
// without a close message.
class WebSocketConnection {
public:
  explicit WebSocketConnection(rt::Executor ex) : strand(std::move(ex)), ws(strand) {}
  rt::Executor strand; // every operation on `ws` runs here
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer;
  bool read_ended = false;
  std::chrono::steady_clock::duration idle{}; // for the text of an idle timeout
};

} // namespace detail

namespace {

using Connection = detail::WebSocketConnection;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct WsUrl {
  bool secure = false;
  std::string host; // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<WsUrl> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return fail("URL error: URL scheme not supported", ErrorKind::url);
  std::string scheme(url.substr(0, sep));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  WsUrl out;
  if (scheme == "wss")
    out.secure = true;
  else if (scheme != "ws")
    return fail("URL error: URL scheme not supported", ErrorKind::url);

  std::string_view rest = url.substr(sep + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return fail("URL error: invalid IPv6 address", ErrorKind::url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return fail("URL error: invalid IPv6 address", ErrorKind::url);
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty())
    return fail("URL error: No host name in the URL", ErrorKind::url);
  std::string default_port = out.secure ? "443" : "80";
  if (port.empty()) {
    out.port = default_port;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail("URL error: invalid port number", ErrorKind::url);
    out.port = std::to_string(value);
  }
  out.host = std::string(host);
  bool v6 = out.host.find(':') != std::string::npos;
  out.host_header = v6 ? "[" + out.host + "]" : out.host;
  if (out.port != default_port)
    out.host_header += ":" + out.port;

  if (auto hash = tail.find('#'); hash != std::string_view::npos)
    tail = tail.substr(0, hash);
  out.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

Error io_error(const boost::system::error_code &ec) {
  return Error::text("IO error: " + ec.message(), ErrorKind::os);
}

// "10 s", or "250 ms" for a span that is not whole seconds.
std::string span_text(std::chrono::steady_clock::duration d) {
  if (d % std::chrono::seconds(1) == std::chrono::steady_clock::duration::zero())
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

Error timed_out(const std::string &what) {
  return Error::text("Timed out: " + what, ErrorKind::timeout);
}

// A name lookup runs in a thread of its own that a cancel cannot stop, so the deadline does not
// wait for it: the lookup finishes into this record, which it keeps alive, after we have gone.
struct Lookup {
  explicit Lookup(const rt::Executor &ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer; // rings at the deadline, or early when the lookup is done
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
};

rt::Async<void> look_up(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  auto [ec, endpoints] = co_await lookup->resolver.async_resolve(host, port, as_result);
  lookup->done = true;
  lookup->ec = ec;
  lookup->endpoints = std::move(endpoints);
  lookup->timer.cancel();
}

// Everything here runs on `strand`, the lookup included, so `done` needs no lock.
rt::Async<Result<tcp::resolver::results_type>>
resolve_by(rt::Executor strand, const WsUrl &url, std::chrono::steady_clock::duration limit) {
  auto lookup = std::make_shared<Lookup>(strand);
  lookup->timer.expires_after(limit);
  asio::co_spawn(strand, look_up(lookup, url.host, url.port), rt::report_errors);
  if (!lookup->done)
    co_await lookup->timer.async_wait(as_result);
  if (!lookup->done) {
    lookup->resolver.cancel();
    co_return std::unexpected(
        timed_out("looking up " + url.host + " took more than " + span_text(limit)));
  }
  if (lookup->ec)
    co_return std::unexpected(io_error(lookup->ec));
  co_return std::move(lookup->endpoints);
}

rt::Async<Result<std::shared_ptr<Connection>>> connect_on_strand(rt::Executor strand, WsUrl url,
                                                                 WebSocketDeadlines deadlines) {
  auto c = std::make_shared<Connection>(strand);
  c->idle = deadlines.idle;
  auto endpoints = co_await resolve_by(strand, url, deadlines.resolve);
  if (!endpoints)
    co_return std::unexpected(endpoints.error());
  auto &tcp_layer = beast::get_lowest_layer(c->ws);
  tcp_layer.expires_after(deadlines.connect);
  auto [cec, ep] = co_await tcp_layer.async_connect(*endpoints, as_result);
  if (cec == beast::error::timeout)
    co_return std::unexpected(timed_out("connecting to " + url.host_header + " took more than " +
                                        span_text(deadlines.connect)));
  if (cec)
    co_return std::unexpected(io_error(cec));
  // From here the WebSocket layer keeps the time, with its own timer.
  tcp_layer.expires_never();
  if (url.secure) {
    tcp_layer.close();
    co_return std::unexpected(
        Error::text("URL error: TLS support not compiled in", ErrorKind::url));
  }
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = deadlines.handshake;
  limits.idle_timeout = deadlines.idle;
  limits.keep_alive_pings = true;
  c->ws.set_option(limits);
  // The opening handshake carries nothing of ours: no subprotocol, no user agent.
  c->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type &req) { req.erase(http::field::user_agent); }));
  websocket::response_type response;
  auto [hec] = co_await c->ws.async_handshake(response, url.host_header, url.target, as_result);
  if (hec == websocket::error::upgrade_declined)
    co_return std::unexpected(Error::text("HTTP error: " + std::to_string(response.result_int()) +
                                          " " + std::string(response.reason())));
  if (hec == beast::error::timeout)
    co_return std::unexpected(
        timed_out("no answer to the WebSocket handshake within " + span_text(deadlines.handshake)));
  if (hec)
    co_return std::unexpected(Error::text("WebSocket protocol error: " + hec.message()));
  co_return c;
}

rt::Async<WebSocketMessage> read_on_strand(std::shared_ptr<Connection> c) {
  WebSocketMessage m;
  if (c->read_ended)
    co_return m;
  auto [ec, n] = co_await c->ws.async_read(c->read_buffer, as_result);
  if (ec) {
    c->read_ended = true;
    if (ec != websocket::error::closed) {
      m.kind = WebSocketMessage::Kind::error;
      if (ec == beast::error::timeout)
        m.data = "Timed out: nothing heard from the server for " + span_text(c->idle);
      else if (ec == asio::error::eof)
        m.data = "closed by the server without a closing handshake";
      else
        m.data = ec.message();
    }
    co_return m;
  }
  m.kind = c->ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
  m.data = beast::buffers_to_string(c->read_buffer.data());
  c->read_buffer.consume(c->read_buffer.size());
  co_return m;
}

rt::Async<Result<void>> write_on_strand(std::shared_ptr<Connection> c, std::string text) {
  c->ws.text(true);
  auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), as_result);
  if (ec == websocket::error::closed || ec == asio::error::eof)
    co_return std::unexpected(Error::text("IO error: " + ec.message(), ErrorKind::closed));
  if (ec)
    co_return std::unexpected(io_error(ec));
  co_return Result<void>{};
}

// An aborted task's socket operation ends early; the task itself stops here rather than taking
// that early end for a failure of the connection.
rt::Async<void> stop_if_aborted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Runs a socket operation on the connection's strand. An abort of the calling task cancels the
// socket's operations there, through a handler that holds the connection. Asio's own forwarding
// into a co_spawn (1.81) posts a bare pointer to a signal that dies with the operation, so an
// abort that came as the operation ended crashed the process.
template <class T> rt::Async<T> on_connection(std::shared_ptr<Connection> c, rt::Async<T> op) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected())
    caller.assign([c](asio::cancellation_type) {
      asio::dispatch(c->strand, [c] { beast::get_lowest_layer(c->ws).cancel(); });
    });
  rt::Executor strand = c->strand;
  T result = co_await asio::co_spawn(
      strand, std::move(op),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (caller.is_connected())
    caller.clear();
  co_return result;
}

} // namespace

rt::Async<WebSocketMessage> WebSocketReadHalf::read() {
  if (!c_)
    co_return WebSocketMessage{};
  auto op = read_on_strand(c_);
  WebSocketMessage m = co_await on_connection(c_, std::move(op));
  co_await stop_if_aborted();
  co_return m;
}

namespace {

rt::Async<Result<void>> write_text_on(std::shared_ptr<Connection> c, std::string text) {
  if (!c)
    co_return fail("IO error: not connected", ErrorKind::closed);
  auto op = write_on_strand(c, std::move(text));
  Result<void> r = co_await on_connection(c, std::move(op));
  co_await stop_if_aborted();
  co_return r;
}

} // namespace

// Plain functions that copy their text into the coroutine, so callers can await them directly
// without a string temporary in the co_await expression.
rt::Async<Result<void>> WebSocketWriteHalf::write_text(std::string_view text) {
  return write_text_on(c_, std::string(text));
}

rt::Async<Result<WebSocketClient>> WebSocketClient::connect(std::string_view url,
                                                            WebSocketDeadlines deadlines) {
  return connect_owned(std::string(url), deadlines);
}

rt::Async<Result<WebSocketClient>> WebSocketClient::connect_owned(std::string url,
                                                                  WebSocketDeadlines deadlines) {
  Result<WsUrl> parsed = parse_url(url);
  if (!parsed)
    co_return std::unexpected(parsed.error());
  rt::Executor strand = rt::make_serial();
  auto op = connect_on_strand(strand, std::move(*parsed), deadlines);
  Result<std::shared_ptr<Connection>> c =
      co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_await stop_if_aborted();
  if (!c)
    co_return std::unexpected(c.error());
  co_return WebSocketClient(std::move(*c));
}

rt::Async<WebSocketMessage> WebSocketClient::read() {
  WebSocketReadHalf half(c_);
  WebSocketMessage m = co_await half.read();
  co_return m;
}

rt::Async<Result<void>> WebSocketClient::write_text(std::string_view text) {
  return write_text_on(c_, std::string(text));
}

std::pair<WebSocketReadHalf, WebSocketWriteHalf> WebSocketClient::split() && {
  auto c = std::move(c_);
  return {WebSocketReadHalf(c), WebSocketWriteHalf(c)};
}

} // namespace qb::signaling
