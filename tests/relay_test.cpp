#include "support/relay_process.hpp"
#include "support/wait_until.hpp"
#include "support/watchdog.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using qb::test::RelayProcess;
using qb::test::wait_until;
using qb::test::Watchdog;
using Options = std::vector<std::string>;

namespace {

// A blocking WebSocket client on loopback.
class Client {
public:
  Client() : ws_(ioc_) {}
  // The upgrade's result: 101 when joined, else the relay's refusal status; 0 on other failures.
  int connect(unsigned short port, const std::string &target) {
    error_code ec;
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec)
      return 0;
    ws_.read_message_max(64u << 20);
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (!ec)
      return 101;
    return ec == websocket::error::upgrade_declined ? res.result_int() : 0;
  }
  void send_text(const std::string &text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string &bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  // The next text message; fails the test on a binary message.
  std::string read_text() {
    beast::flat_buffer b;
    ws_.read(b);
    EXPECT_TRUE(ws_.got_text());
    return beast::buffers_to_string(b.data());
  }
  error_code read_error() {
    beast::flat_buffer b;
    error_code ec;
    ws_.read(b, ec);
    return ec;
  }
  // Returns once the relay has handled everything this client sent before: it answers a ping only
  // after the frames ahead of it. The pong is read below the WebSocket layer, for the client's
  // blocking read would wait for a data message.
  void sync() {
    ws_.ping({});
    for (;;) {
      unsigned char head[2];
      asio::read(ws_.next_layer(), asio::buffer(head));
      std::string payload(head[1] & 0x7f, '\0'); // control frames are short and unmasked
      asio::read(ws_.next_layer(), asio::buffer(payload));
      if ((head[0] & 0x0f) == 0x0a)
        return;
      ASSERT_EQ(head[0] & 0x0f, 0x09) << "only a keep-alive ping may come first";
    }
  }
  void close() { ws_.close(websocket::close_code::normal); }
  void drop() { ws_.next_layer().close(); } // no close frame: the peer just vanishes
  websocket::stream<tcp::socket> &ws() { return ws_; }

private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

std::unique_ptr<Client> join(const RelayProcess &relay, const std::string &id) {
  auto c = std::make_unique<Client>();
  int status = c->connect(relay.port(), "/ws/" + id);
  EXPECT_EQ(status, 101) << "joining /ws/" << id;
  return c;
}

// Joins once the relay has freed a slot on the path: it notices a departure asynchronously and
// answers 409 until then. Gives up after 10 s with a failure and the last, unjoined client.
std::unique_ptr<Client> join_when_free(const RelayProcess &relay, const std::string &id) {
  std::unique_ptr<Client> c;
  int status = 0;
  bool joined = wait_until(
      [&] {
        c = std::make_unique<Client>();
        status = c->connect(relay.port(), "/ws/" + id);
        EXPECT_TRUE(status == 101 || status == 409) << "joining /ws/" << id << ": " << status;
        return status == 101;
      },
      10s);
  EXPECT_TRUE(joined) << "no slot freed on /ws/" << id << " within 10 s; last answer " << status;
  return c;
}

// Sends raw bytes on a fresh TCP connection and gives what the relay answered before closing.
std::string raw_exchange(unsigned short port, const std::string &bytes, bool half_close = true) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  error_code ec;
  asio::write(s, asio::buffer(bytes), ec); // the relay may hang up before it has read everything
  if (half_close)
    s.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec)
      break;
    answer.append(buf, n);
  }
  return answer;
}

// An upgrade request for /ws/<id> with the given Sec-WebSocket-Key lines.
std::string upgrade_request(const std::string &id, const std::string &key_lines) {
  return "GET /ws/" + id +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         key_lines + "\r\n";
}

// The two ends of a path still relay both ways.
void expect_relays(Client &a, Client &b, const std::string &tag) {
  a.send_text("a->b " + tag);
  EXPECT_EQ(b.read_text(), "a->b " + tag);
  b.send_text("b->a " + tag);
  EXPECT_EQ(a.read_text(), "b->a " + tag);
}

} // namespace

TEST(Relay, PairsAPathAndRelaysBothWaysNeverBackToTheSender) {
  Watchdog guard(60s);
  RelayProcess relay;
  auto host = join(relay, "123456");
  auto viewer = join(relay, "123456");
  auto other_host = join(relay, "654321");
  auto other_viewer = join(relay, "654321");

  const std::string offer = R"({"type":"offer","sdp":"v=0\r\n\u00e9 \"x\""})";
  viewer->send_text(offer);
  EXPECT_EQ(host->read_text(), offer); // unchanged
  const std::string answer = R"({"sdp":"v=0\r\n","type":"answer"})";
  host->send_text(answer);
  // The viewer's next text is the answer, so its offer did not come back to it.
  EXPECT_EQ(viewer->read_text(), answer);

  other_viewer->send_text("other path");
  EXPECT_EQ(other_host->read_text(), "other path");
  expect_relays(*host, *viewer, "again");

  // A message of exactly the limit passes; order is kept.
  const std::string biggest(1u << 20, 'm');
  host->send_text(biggest);
  host->send_text("after");
  EXPECT_EQ(viewer->read_text(), biggest);
  EXPECT_EQ(viewer->read_text(), "after");
}

TEST(Relay, DropsBinaryMessages) {
  Watchdog guard(60s);
  RelayProcess relay;
  auto a = join(relay, "1");
  auto b = join(relay, "1");
  a->send_binary(R"({"type":"offer","sdp":"x"})");
  a->send_text("text");
  EXPECT_EQ(b->read_text(), "text");
}

TEST(Relay, RefusesAThirdConnectionAndOtherPaths) {
  Watchdog guard(60s);
  RelayProcess relay;
  auto a = join(relay, "42");
  auto b = join(relay, "42");
  Client third;
  EXPECT_EQ(third.connect(relay.port(), "/ws/42"), 409);

  const std::string too_long = "/ws/" + std::string(257, '1');
  for (const std::string target :
       {"/", "/ws", "/ws/", "/ws/42/x", "/ws//42", "/other/42", "/WS/42", too_long.c_str()}) {
    Client c;
    EXPECT_EQ(c.connect(relay.port(), target), 404) << target;
  }
  // Whatever the viewer typed names a path of its own.
  for (const std::string id : {"abc", "12%20x", "42?a=1", "%2e%2e", "4772"}) {
    auto x = join(relay, id);
    auto y = join(relay, id);
    expect_relays(*x, *y, id);
  }
  // A plain request on a good path is not an upgrade.
  auto plain = raw_exchange(relay.port(), "GET /ws/42 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 400")) << plain;
  expect_relays(*a, *b, "still paired");
}

TEST(Relay, OversizedMessageClosesItsSenderOnly) {
  Watchdog guard(60s);
  RelayProcess relay;
  auto a = join(relay, "7");
  auto b = join(relay, "7");
  a->send_text(std::string((1u << 20) + 1, 'x'));
  EXPECT_EQ(a->read_error(), websocket::error::closed);
  EXPECT_EQ(a->ws().reason().code, websocket::close_code::too_big);

  auto c = join_when_free(relay, "7");
  expect_relays(*b, *c, "after the oversized one");
}

TEST(Relay, SurvivesGarbageAndAbruptDisconnects) {
  Watchdog guard(60s);
  RelayProcess relay;
  const std::string upgrade = "GET /ws/9 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  struct Case {
    const char *what;
    std::string bytes;
  };
  const Case cases[] = {
      {"not HTTP", std::string("\x00\xff\x16\x03\x01garbage\r\n\r\n", 16)},
      {"endless header", "GET /ws/9 HTTP/1.1\r\nX: " + std::string(100000, 'a')},
      {"bad request line", "NONSENSE\r\n\r\n"},
      {"half a request", "GET /ws/9 HTTP/1.1\r\nHo"},
      {"a body on the upgrade",
       upgrade.substr(0, upgrade.size() - 2) + "Content-Length: 5\r\n\r\nhello"},
      {"unmasked frame", upgrade + std::string("\x81\x02hi", 4)},
      {"reserved opcode", upgrade + std::string("\x83\x80\x00\x00\x00\x00", 6)},
      {"huge length", upgrade + std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
      {"bad UTF-8 text", upgrade + std::string("\x81\x82\x00\x00\x00\x00\xc3\x28", 8)},
      {"half a frame", upgrade + std::string("\x81\xfe\x01", 3)},
  };
  auto a = join(relay, "9");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    raw_exchange(relay.port(), c.bytes);
  }
  // Connections that vanish mid-upgrade or mid-frame, without a word.
  for (int i = 0; i < 20; ++i) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), relay.port()});
    if (i % 2)
      asio::write(s, asio::buffer(upgrade + "\x81\xfe"));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  auto b = join_when_free(relay, "9");
  expect_relays(*a, *b, "after garbage");
}

TEST(Relay, ADepartedPeerFreesItsSlot) {
  Watchdog guard(60s);
  RelayProcess relay;
  auto host = join(relay, "5");
  auto viewer = join(relay, "5");
  viewer->close();
  viewer = join_when_free(relay, "5");
  expect_relays(*host, *viewer, "second viewer");
  viewer->drop();
  viewer = join_when_free(relay, "5");
  expect_relays(*host, *viewer, "third viewer");
  host->drop();
  viewer->drop();
  auto a = join_when_free(relay, "5");
  auto b = join_when_free(relay, "5");
  expect_relays(*a, *b, "fresh pair");
}

TEST(Relay, HoldsALonePeersMessagesForItsPartnerButNotAfterItLeaves) {
  Watchdog guard(60s);
  RelayProcess relay;
  // A viewer that arrives first still gets its offer and candidates through.
  auto viewer = join(relay, "77");
  viewer->send_text("offer");
  viewer->send_text("candidate 1");
  viewer->send_binary("dropped");
  auto host = join(relay, "77");
  EXPECT_EQ(host->read_text(), "offer");
  EXPECT_EQ(host->read_text(), "candidate 1");
  expect_relays(*host, *viewer, "live");

  // What a lone peer sent is dropped when it leaves before anyone comes. With room for two
  // connections, one held by a silent client, the next one is admitted only once the relay has
  // let the lone peer go.
  RelayProcess tight(Options{"--max-connections", "2"});
  auto lone = join(tight, "78");
  lone->send_text("stale");
  lone->sync();
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect({asio::ip::address_v4::loopback(), tight.port()});
  lone->close();
  auto admitted = [&](std::unique_ptr<Client> &c) {
    return wait_until(
        [&] {
          c = std::make_unique<Client>();
          int status = c->connect(tight.port(), "/ws/78");
          EXPECT_TRUE(status == 101 || status == 503) << status;
          return status == 101;
        },
        20s);
  };
  std::unique_ptr<Client> first, second;
  ASSERT_TRUE(admitted(first));
  silent.close();
  ASSERT_TRUE(admitted(second));
  second->send_text("fresh");
  EXPECT_EQ(first->read_text(), "fresh");
}

TEST(Relay, DropsWhatAPeerSendsAloneOnceItHasHadAPartner) {
  Watchdog guard(60s);
  // Room for two connections: a client on another path is admitted only once the relay has let
  // the departed viewer go, so the host is known to be alone when it speaks.
  RelayProcess relay(Options{"--max-connections", "2"});
  auto admitted = [&](const std::string &id) {
    std::unique_ptr<Client> c;
    EXPECT_TRUE(wait_until(
        [&] {
          c = std::make_unique<Client>();
          int status = c->connect(relay.port(), "/ws/" + id);
          EXPECT_TRUE(status == 101 || status == 503 || status == 409) << status;
          return status == 101;
        },
        20s));
    return c;
  };
  auto host = join(relay, "90");
  auto viewer = join(relay, "90");
  expect_relays(*host, *viewer, "first viewer");
  viewer->close();
  auto elsewhere = admitted("91");
  // An answer to the viewer that left, and its candidates: meant for no later viewer.
  host->send_text("stale answer");
  host->send_text("stale candidate");
  host->sync();
  elsewhere->close();

  auto next = admitted("90");
  host->send_text("fresh");
  EXPECT_EQ(next->read_text(), "fresh");
  expect_relays(*host, *next, "next viewer");

  // A viewer that has never had a partner still has its messages held for the host.
  host->close();
  auto lone = admitted("92");
  lone->send_text("offer");
  lone->sync();
  next->close();
  auto host2 = admitted("92");
  EXPECT_EQ(host2->read_text(), "offer");
  expect_relays(*host2, *lone, "after the hold");
}

TEST(Relay, ExitsCleanlyOnSigtermAndSigint) {
  Watchdog guard(60s);
  for (int sig : {SIGTERM, SIGINT}) {
    RelayProcess relay;
    auto a = join(relay, "1");
    auto b = join(relay, "1");
    int status = relay.stop(sig);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Relay, AnswersConnectionsBeyondTheCapWith503) {
  Watchdog guard(60s);
  RelayProcess relay(Options{"--max-connections", "3"});
  auto a = join(relay, "1");
  auto b = join(relay, "1");
  // A connection that has sent nothing yet holds its place too.
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect({asio::ip::address_v4::loopback(), relay.port()});

  Client over;
  EXPECT_EQ(over.connect(relay.port(), "/ws/2"), 503);
  auto raw = raw_exchange(relay.port(), upgrade_request("3", "Sec-WebSocket-Key: "
                                                             "dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 503")) << raw;
  expect_relays(*a, *b, "at the cap");

  // The place is free again once the relay has seen the silent one go.
  silent.close();
  std::unique_ptr<Client> c;
  EXPECT_TRUE(wait_until(
      [&] {
        c = std::make_unique<Client>();
        int status = c->connect(relay.port(), "/ws/2");
        EXPECT_TRUE(status == 101 || status == 503) << status;
        return status == 101;
      },
      20s));
  Client fourth;
  EXPECT_EQ(fourth.connect(relay.port(), "/ws/2"), 503);
  expect_relays(*a, *b, "after the cap");
}

TEST(Relay, RefusesAnInvalidWebSocketKeyWith400) {
  Watchdog guard(60s);
  RelayProcess relay;
  struct Case {
    const char *what;
    std::string key_lines;
    const char *status;
  };
  auto key = [](const std::string &k) { return "Sec-WebSocket-Key: " + k + "\r\n"; };
  const Case cases[] = {
      {"16 bytes", key("dGhlIHNhbXBsZSBub25jZQ=="), "101"},
      {"16 other bytes", key("AAAAAAAAAAAAAAAAAAAAAA=="), "101"},
      {"no key", "", "400"},
      {"empty", key(""), "400"},
      {"not base64", key("dGhlIHNhbXBsZSBub25j!Q=="), "400"},
      {"15 bytes", key("dGhlIHNhbXBsZSBub25j"), "400"},
      {"17 bytes", key("dGhlIHNhbXBsZSBub25jZSE="), "400"},
      {"no padding", key("dGhlIHNhbXBsZSBub25jZQ"), "400"},
      {"stray bits in the last character", key("dGhlIHNhbXBsZSBub25jZR=="), "400"},
      {"too long", key("dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ=="), "400"},
      {"two keys", key("dGhlIHNhbXBsZSBub25jZQ==") + key("AAAAAAAAAAAAAAAAAAAAAA=="), "400"},
  };
  int n = 0;
  for (const auto &c : cases) {
    auto answer =
        raw_exchange(relay.port(), upgrade_request("k" + std::to_string(n++), c.key_lines));
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.what << "\n"
                                                                         << answer;
  }
  auto a = join(relay, "k");
  auto b = join(relay, "k");
  expect_relays(*a, *b, "after bad keys");
}

TEST(Relay, ClosesAHandshakeThatStallsPastTheTimeout) {
  Watchdog guard(60s);
  RelayProcess relay(Options{"--handshake-timeout", "0.5"});
  auto a = join(relay, "1");
  auto b = join(relay, "1");
  struct Case {
    const char *what;
    std::string bytes;
  };
  const std::string request =
      upgrade_request("2", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a request line", "GET /ws/2 HT"},
      {"all but the last line break", request.substr(0, request.size() - 2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), relay.port()});
    asio::write(s, asio::buffer(c.bytes));
    char buf[256];
    error_code ec;
    std::size_t got = 0;
    while (!ec)
      got += s.read_some(asio::buffer(buf), ec); // returns when the relay closes
    EXPECT_EQ(got, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
  // Joined connections are not bound by it.
  expect_relays(*a, *b, "past the handshake timeout");
}

TEST(Relay, SharedPendingBudgetDropsTheOldestLoneBacklogFirst) {
  Watchdog guard(60s);
  RelayProcess relay(Options{"--max-pending-bytes", "10000"});
  auto text = [](char tag, int n) { return std::string(3000 - 1, tag) + std::to_string(n); };
  auto good_a = join(relay, "good");
  auto good_b = join(relay, "good");

  auto a = join(relay, "a"); // the oldest backlog, and the smallest
  a->send_text(text('a', 1));
  a->sync();
  auto b = join(relay, "b");
  b->send_text(text('b', 1));
  b->send_text(text('b', 2));
  b->sync(); // 9000 bytes held
  expect_relays(*good_a, *good_b, "with the budget nearly full");
  auto c = join(relay, "c");
  c->send_text(text('c', 1)); // 12000 would be too many: a's backlog goes
  c->sync();
  auto d = join(relay, "d");
  d->send_text(std::string(10001, 'd')); // over the whole budget: dropped, and nothing else
  d->sync();

  auto a2 = join(relay, "a");
  a->send_text("a live");
  EXPECT_EQ(a2->read_text(), "a live");
  auto b2 = join(relay, "b");
  EXPECT_EQ(b2->read_text(), text('b', 1));
  EXPECT_EQ(b2->read_text(), text('b', 2));
  auto c2 = join(relay, "c");
  EXPECT_EQ(c2->read_text(), text('c', 1));
  auto d2 = join(relay, "d");
  d->send_text("d live");
  EXPECT_EQ(d2->read_text(), "d live");
  // Delivered backlogs free the budget: a full-size one is held again.
  auto e = join(relay, "e");
  e->send_text(std::string(10000, 'e'));
  e->sync();
  auto e2 = join(relay, "e");
  EXPECT_EQ(e2->read_text(), std::string(10000, 'e'));
  expect_relays(*good_a, *good_b, "after the drops");
  expect_relays(*a, *a2, "a");
}
