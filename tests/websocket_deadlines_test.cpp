// The WebSocket client's deadlines: a server that takes the TCP connection and never answers the
// upgrade, one that never takes the connection at all, one that goes silent after the upgrade,
// and one that stays quiet but answers pings, which keeps the connection.
#include "signaling/websocket_client.hpp"
#include "support/watchdog.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <future>
#include <string>
#include <thread>
#include <utility>

using namespace qb;
using namespace qb::signaling;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Short deadlines, so that each case ends in well under a second of its own.
WebSocketDeadlines short_deadlines() {
  WebSocketDeadlines d;
  d.resolve = 2s;
  d.connect = 300ms;
  d.handshake = 300ms;
  d.idle = 400ms;
  return d;
}

Result<WebSocketClient> connect_to(std::string url, WebSocketDeadlines deadlines) {
  return rt::block_on([url, deadlines]() -> rt::Async<Result<WebSocketClient>> {
    auto op = WebSocketClient::connect(url, deadlines);
    Result<WebSocketClient> c = co_await std::move(op);
    co_return c;
  });
}

WebSocketMessage read_one(WebSocketClient &client) {
  return rt::block_on([&]() -> rt::Async<WebSocketMessage> {
    auto op = client.read();
    WebSocketMessage m = co_await std::move(op);
    co_return m;
  });
}

// A listening socket on loopback that the test drives by hand.
class Listener {
public:
  explicit Listener(int backlog = asio::socket_base::max_listen_connections) : acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(backlog);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws/777"; }
  tcp::socket accept() { return acceptor_.accept(); }
  // True once a finished connection waits in the accept queue.
  bool wait_queued(std::chrono::milliseconds limit) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  asio::io_context &context() { return ioc_; }

  // Takes one connection and answers its upgrade.
  websocket::stream<tcp::socket> accept_upgrade() {
    websocket::stream<tcp::socket> ws(accept());
    ws.accept();
    return ws;
  }

private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
};

} // namespace

TEST(WebSocketDeadlines, AServerThatNeverAnswersTheUpgrade) {
  test::Watchdog guard(60s);
  Listener server;
  auto client =
      std::async(std::launch::async, [&] { return connect_to(server.url(), short_deadlines()); });
  tcp::socket held = server.accept(); // the request arrives and is never answered
  auto r = client.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Timed out: no answer to the WebSocket handshake within 300 ms");
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
  // The client gave the connection up: the server reads its request and then the end.
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  boost::system::error_code ec;
  http::read(held, buffer, request, ec);
  EXPECT_FALSE(ec) << ec.message();
  char byte;
  held.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(WebSocketDeadlines, AServerThatNeverTakesTheConnection) {
  test::Watchdog guard(60s);
  // With its accept queue full and nobody accepting, the kernel drops further SYNs unanswered.
  Listener server(0);
  tcp::socket first(server.context());
  first.connect({asio::ip::address_v4::loopback(), server.port()});
  ASSERT_TRUE(server.wait_queued(10s));
  auto r = connect_to(server.url(), short_deadlines());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Timed out: connecting to 127.0.0.1:" +
                                     std::to_string(server.port()) + " took more than 300 ms");
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
}

TEST(WebSocketDeadlines, ConnectionFailuresHaveTheirKinds) {
  test::Watchdog guard(60s);
  Listener open; // wss gets as far as a TCP connection, which the kernel completes
  unsigned short closed_port;
  {
    Listener gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"wss://127.0.0.1:" + std::to_string(open.port()) + "/ws/1", ErrorKind::url},
      {"http://127.0.0.1/ws/1", ErrorKind::url},
      {"ws://127.0.0.1:99999/ws/1", ErrorKind::url},
      {"ws://[::1/ws/1", ErrorKind::url},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/ws/1", ErrorKind::os},
  };
  for (const auto &c : cases) {
    auto r = connect_to(c.url, short_deadlines());
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url << ": " << r.error().display();
  }
}

TEST(WebSocketDeadlines, AServerThatGoesSilentIsNoticedWithinTheIdleDeadline) {
  test::Watchdog guard(60s);
  Listener server;
  auto connecting =
      std::async(std::launch::async, [&] { return connect_to(server.url(), short_deadlines()); });
  // Upgraded, then never read again: pings go unanswered, as on a path that lost every packet.
  auto ws = server.accept_upgrade();
  auto client = connecting.get();
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto started = std::chrono::steady_clock::now();
  auto first = read_one(*client);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(first.kind, WebSocketMessage::Kind::error);
  EXPECT_EQ(first.data, "Timed out: nothing heard from the server for 400 ms");
  EXPECT_GE(took, 200ms); // not before its first ping had a chance
  EXPECT_EQ(read_one(*client).kind, WebSocketMessage::Kind::closed);
}

TEST(WebSocketDeadlines, PingsAnsweredKeepAQuietConnection) {
  test::Watchdog guard(60s);
  Listener server;
  // Half the idle deadline is what a pong may take, so a loaded machine gets room here.
  WebSocketDeadlines deadlines = short_deadlines();
  deadlines.idle = 1500ms;
  auto connecting =
      std::async(std::launch::async, [&] { return connect_to(server.url(), deadlines); });
  auto ws = server.accept_upgrade();
  auto client = connecting.get();
  ASSERT_TRUE(client.has_value()) << client.error().display();

  // The server reads (and so answers pings) on a thread of its own; once it has seen enough pings
  // to span several idle deadlines, it says something.
  // True after the fourth ping, false when the connection ended before it.
  std::promise<bool> pinged;
  bool told = false; // `pings` and `told` only on the server's thread
  int pings = 0;
  auto tell = [&](bool enough) {
    if (!std::exchange(told, true))
      pinged.set_value(enough);
  };
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping && ++pings == 4)
      tell(true);
  });
  beast::flat_buffer inbox;
  // Ends when the client goes.
  ws.async_read(inbox, [&](boost::system::error_code, std::size_t) { tell(false); });
  std::thread peer([&] { server.context().run(); });
  auto message = std::async(std::launch::async, [&] { return read_one(*client); });
  EXPECT_TRUE(pinged.get_future().get()) << "the connection ended after " << pings << " pings";
  EXPECT_EQ(message.wait_for(0s), std::future_status::timeout) << "read ended while pings flowed";
  static const std::string text = "still here";
  asio::post(server.context(), [&] {
    ws.text(true);
    ws.async_write(asio::buffer(text), [](boost::system::error_code, std::size_t) {});
  });
  auto got = message.get();
  EXPECT_EQ(got.kind, WebSocketMessage::Kind::text);
  EXPECT_EQ(got.data, "still here");
  *client = WebSocketClient(); // dropping it closes the socket, and the server's read ends
  peer.join();
}
