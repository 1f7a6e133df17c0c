/*
 * Tests the signaling layer in four groups: the exact JSON texts built for outgoing answers and
 * candidates; how incoming texts are sorted into offers, candidates or ignored messages with a
 * reason; the WebSocket client's handshake, connect failures and reads; and the queue-fed writer
 * task. A blocking Beast WebSocket server on loopback plays the peer on the test's own threads.
 * The client side runs as rt coroutines, driven either by block_on or by spawned tasks. The writer
 * tests share one pattern: split the client into reader and writer halves, feed signaling_writer
 * from a bounded queue, and send through copies of the sender. Once the last sender is dropped,
 * the writer can finish.
 */
#include "signaling/signaling.hpp"
#include "signaling/websocket_client.hpp"
#include "support/suspended_tasks.hpp"
#include "support/wait_until.hpp"
#include "support/watchdog.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace qb;
using namespace qb::signaling;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Message texts

TEST(SignalingMessages, AnswerIsExactTextWithEscapedSdp) {
  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=\"q\"\\\r\na=x:\t\x01\r\n";
  EXPECT_EQ(answer_message(sdp),
            R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=\"q\"\\\r\na=x:\t\u0001\r\n",)"
            R"("type":"answer"})");
  // An empty SDP still produces both members, with "sdp" as an empty string.
  EXPECT_EQ(answer_message(""), R"({"sdp":"","type":"answer"})");
}

TEST(SignalingMessages, CandidateTexts) {
  struct Case {
    std::string got, want;
  };
  const std::string line = "candidate:1 1 udp 2015363327 192.168.1.2 56143 typ host";
  // The first two cases go through host_candidate_message, which copies the line as given (even a
  // srflx one) and fixes sdpMLineIndex 0, sdpMid "" and a null usernameFragment. The last two go
  // through candidate_message: each nullopt member becomes JSON null, and the quote in the
  // fragment is escaped.
  const Case cases[] = {
      {host_candidate_message(line),
       R"({"candidate":{"candidate":")" + line +
           R"(","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}})"},
      {host_candidate_message("candidate:2 1 udp 1 203.0.113.9 4000 typ srflx raddr 10.0.0.2 "
                              "rport 5000"),
       R"({"candidate":{"candidate":"candidate:2 1 udp 1 203.0.113.9 4000 typ srflx raddr )"
       R"(10.0.0.2 rport 5000","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}})"},
      {candidate_message({"candidate:x", std::nullopt, std::nullopt, std::nullopt}),
       R"({"candidate":{"candidate":"candidate:x","sdpMLineIndex":null,"sdpMid":null,)"
       R"("usernameFragment":null}})"},
      {candidate_message({"c", "0", 65535, "ab\"c"}),
       R"({"candidate":{"candidate":"c","sdpMLineIndex":65535,"sdpMid":"0",)"
       R"("usernameFragment":"ab\"c"}})"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.want);
}

// ---------------------------------------------------------------------------------------------
// Incoming rules

namespace {

// Flattens an IncomingMessage into one comparable string. Offers become "offer:" plus the SDP.
// Readable candidates become four '|'-joined fields, with "-" for an absent optional one; for
// example {"candidate":"c","sdpMid":"v"} gives "candidate:c|v|-|-". A candidate with an empty init
// prints as unreadable, and an ignored message prints its reason by name.
std::string describe(const IncomingMessage &m) {
  if (auto *o = std::get_if<OfferMessage>(&m))
    return "offer:" + o->sdp;
  if (auto *c = std::get_if<CandidateMessage>(&m)) {
    if (!c->init)
      return "candidate:unreadable";
    std::string s = "candidate:" + c->init->candidate;
    s += "|" + c->init->sdp_mid.value_or("-");
    s += "|" + (c->init->sdp_mline_index ? std::to_string(*c->init->sdp_mline_index) : "-");
    s += "|" + c->init->username_fragment.value_or("-");
    return s;
  }
  // Neither an offer nor a candidate matched, so std::get is used here; it would throw if m held
  // some other alternative.
  switch (std::get<IgnoredMessage>(m).reason) {
  case IgnoreReason::not_json:
    return "ignored:not_json";
  case IgnoreReason::not_object:
    return "ignored:not_object";
  case IgnoreReason::not_an_offer:
    return "ignored:not_an_offer";
  case IgnoreReason::no_rule:
    return "ignored:no_rule";
  }
  // Reached only for a reason value outside the four named cases.
  return "?";
}

} // namespace

// The cases set the precedence rules. A present "sdp" member decides between offer and
// not_an_offer before "candidate" is looked at. "type" must be exactly "offer", so case and a
// trailing space both matter. A non-string sdp yields an empty SDP rather than a rejection.
TEST(SignalingRules, ClassifiesIncomingTexts) {
  struct Case {
    const char *text;
    const char *want;
  };
  // A readable candidate needs an object with a string "candidate", optional string sdpMid and
  // usernameFragment, and an integer sdpMLineIndex from 0 to 65535 (-0 reads as 0). Null counts as
  // absent and unknown members are skipped. Member names are case-sensitive, a top-level
  // non-object is not_object, and a parse failure or a second value is not_json.
  const Case cases[] = {
      // offers
      {R"({"type":"offer","sdp":"v=0\r\n"})", "offer:v=0\r\n"},
      {R"({"sdp":"X","type":"offer"})", "offer:X"},
      {R"({"type":"offer","sdp":"S","candidate":{"candidate":"c"}})", "offer:S"},
      {R"({"type":"offer","sdp":null})", "offer:"},
      {R"({"type":"offer","sdp":42})", "offer:"},
      {R"({"type":"offer","sdp":{"a":1}})", "offer:"},
      // "sdp" present but not an offer: ignored whatever else it holds
      {R"({"type":"answer","sdp":"A"})", "ignored:not_an_offer"},
      {R"({"type":"Offer","sdp":"A"})", "ignored:not_an_offer"},
      {R"({"type":"offer ","sdp":"A"})", "ignored:not_an_offer"},
      {R"({"sdp":"A"})", "ignored:not_an_offer"},
      {R"({"type":null,"sdp":"A"})", "ignored:not_an_offer"},
      {R"({"type":"answer","sdp":"A","candidate":{"candidate":"c"}})", "ignored:not_an_offer"},
      // candidates, any member order, optional members missing or null
      {R"({"candidate":{"candidate":"candidate:1 1 udp 9 10.0.0.1 5000 typ host","sdpMid":"0",)"
       R"("sdpMLineIndex":0,"usernameFragment":"uf"}})",
       "candidate:candidate:1 1 udp 9 10.0.0.1 5000 typ host|0|0|uf"},
      {R"({"candidate":{"usernameFragment":"u","sdpMLineIndex":3,"sdpMid":"v","candidate":"c"}})",
       "candidate:c|v|3|u"},
      {R"({"candidate":{"candidate":"c"}})", "candidate:c|-|-|-"},
      {R"({"candidate":{"candidate":"","sdpMid":null,"sdpMLineIndex":null,)"
       R"("usernameFragment":null,"extra":[1]}})",
       "candidate:|-|-|-"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":65535}})", "candidate:c|-|65535|-"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":-0}})", "candidate:c|-|0|-"},
      // "candidate" present but not a readable record
      {R"({"candidate":{"sdpMid":"0"}})", "candidate:unreadable"},
      {R"({"candidate":{"candidate":5}})", "candidate:unreadable"},
      {R"({"candidate":"candidate:1 1 udp 9 10.0.0.1 5000 typ host"})", "candidate:unreadable"},
      {R"({"candidate":7})", "candidate:unreadable"},
      {R"({"candidate":null})", "candidate:unreadable"},
      {R"({"candidate":{"candidate":"c","sdpMid":1}})", "candidate:unreadable"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":-1}})", "candidate:unreadable"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":65536}})", "candidate:unreadable"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":1.5}})", "candidate:unreadable"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":"0"}})", "candidate:unreadable"},
      {R"({"candidate":{"candidate":"c","usernameFragment":false}})", "candidate:unreadable"},
      // no rule applies
      {R"({"type":"offer"})", "ignored:no_rule"},
      {R"({})", "ignored:no_rule"},
      {R"({"Candidate":{"candidate":"c"},"SDP":"x"})", "ignored:no_rule"},
      {R"([{"type":"offer","sdp":"x"}])", "ignored:not_object"},
      {"42", "ignored:not_object"},
      {R"("offer")", "ignored:not_object"},
      {"null", "ignored:not_object"},
      {"", "ignored:not_json"},
      {"{", "ignored:not_json"},
      {R"({"type":"offer","sdp":"x"} {})", "ignored:not_json"},
      {"not json", "ignored:not_json"},
  };
  // Streaming the input text into the assertion names the failing case in the report.
  for (const auto &c : cases)
    EXPECT_EQ(describe(classify_incoming(c.text)), c.want) << c.text;
}

// A text is rejected as a whole when it has bytes outside the JSON value: three leading bytes, a
// leading, embedded or trailing NUL, or trailing non-whitespace. It is never parsed up to the
// first complete value.
TEST(SignalingRules, TextsThatAreNotJsonAreIgnored) {
  using namespace std::string_literals;
  const std::string offer = R"({"type":"offer","sdp":"v=0\r\n"})";
  const std::string candidate = R"({"candidate":{"candidate":"c"}})";
  // The "s" suffix builds std::string values that keep embedded NULs; a plain "\0" literal would
  // end the string at that point.
  const std::string cases[] = {
      "\xEF\xBB\xBF" + offer,
      "\xEF\xBB\xBF" + candidate,
      offer + "\0"s,
      offer + "\0junk"s,
      candidate + "\0{]"s,
      "\0"s + offer,
      R"({"type":"offer","sdp":"v=0)"s + "\0"s + R"("})",
      offer + " x",
      candidate + "[]",
  };
  for (const auto &text : cases) {
    EXPECT_EQ(describe(classify_incoming(text)), "ignored:not_json")
        << testing::PrintToString(text);
    // read_candidate_init applies the same whole-text rule, returning nullopt for each case.
    EXPECT_EQ(read_candidate_init(text), std::nullopt) << testing::PrintToString(text);
  }
  // Whitespace around the value is allowed.
  EXPECT_EQ(describe(classify_incoming(" \r\n\t" + offer + " \n")), "offer:v=0\r\n");
}

// 200000 levels of nesting go far beyond ordinary nesting. Unmatched brackets must still give
// not_json, and matched ones not_object, rather than any other outcome.
TEST(SignalingRules, DeeplyNestedInputIsHandled) {
  std::string deep(200000, '[');
  EXPECT_EQ(describe(classify_incoming(deep)), "ignored:not_json");
  deep += std::string(200000, ']');
  EXPECT_EQ(describe(classify_incoming(deep)), "ignored:not_object");
  // A deeply nested array as the "candidate" value still means the member is present, so the
  // result is unreadable rather than no_rule.
  std::string in_candidate =
      R"({"candidate":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(describe(classify_incoming(in_candidate)), "candidate:unreadable");
}

// read_candidate_init takes the bare candidate object, not one wrapped in {"candidate":...}. An
// empty sdpMid stays "" rather than becoming absent, and a missing usernameFragment is nullopt.
TEST(SignalingRules, ReadsCandidateInitFromText) {
  EXPECT_EQ(read_candidate_init(R"({"candidate":"c","sdpMid":"","sdpMLineIndex":0})"),
            (IceCandidateInit{"c", "", 0, std::nullopt}));
  EXPECT_EQ(read_candidate_init(R"("c")"), std::nullopt);
  EXPECT_EQ(read_candidate_init("{"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// A small WebSocket server on loopback for the client and writer tests (blocking calls, run on
// the test's own threads).

namespace {

// Binds to loopback port 0 so the OS picks a free port, which port() reads back. Only synchronous
// Asio calls are made, and these do not need the io_context to be running. accept() reads the HTTP
// request itself before upgrading, so a test can inspect the raw request.
class TestServer {
public:
  TestServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // A small receive buffer (inherited by accepted sockets) so that a large text fills the
    // connection whatever the machine's buffer tuning.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string &path = "/ws/123456") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Returns the plain TCP socket without any upgrade, for tests that act as a non-WebSocket peer.
  tcp::socket accept_tcp() { return acceptor_.accept(); }
  // Accepts one connection and completes the upgrade; `request` receives the client's request.
  websocket::stream<tcp::socket> accept(http::request<http::string_body> *request = nullptr) {
    tcp::socket s = acceptor_.accept();
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(s, buffer, req);
    websocket::stream<tcp::socket> ws(std::move(s));
    // 256 MiB is above the 32 MiB texts that the writer tests send, so those arrive whole instead
    // of going over the read limit.
    ws.read_message_max(256u << 20);
    // The request is passed in because http::read has already consumed its bytes from the socket.
    ws.accept(req);
    if (request)
      *request = std::move(req);
    return ws;
  }

private:
  // Declared before acceptor_ so it is built first; the acceptor is constructed from it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
};

// Reads one complete message. If it arrived as binary, a test failure is recorded, but its bytes
// are still returned.
std::string read_text(websocket::stream<tcp::socket> &ws) {
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_TRUE(ws.got_text());
  return beast::buffers_to_string(b.data());
}

// Connects a client to `server` while the server accepts on this thread.
std::pair<WebSocketClient, websocket::stream<tcp::socket>> connect_pair(TestServer &server) {
  // The connect runs on an async thread because server.accept blocks this thread until the client
  // arrives, so both sides must run at once. A failed connect is turned into an exception carrying
  // the error's display text.
  auto url = server.url();
  auto client = std::async(std::launch::async, [url] {
    return rt::block_on([url]() -> rt::Async<Result<WebSocketClient>> {
      auto op = WebSocketClient::connect(url);
      Result<WebSocketClient> c = co_await std::move(op);
      co_return c;
    });
  });
  auto ws = server.accept();
  auto c = client.get();
  if (!c)
    throw std::runtime_error(c.error().display());
  return {std::move(*c), std::move(ws)};
}

// Same connect without any server side. Used where the test drives the peer by hand or where no
// peer exists.
Result<WebSocketClient> connect_to(std::string url) {
  return rt::block_on([url]() -> rt::Async<Result<WebSocketClient>> {
    auto op = WebSocketClient::connect(url);
    Result<WebSocketClient> c = co_await std::move(op);
    co_return c;
  });
}

// Waits until the peer has begun writing: some bytes are waiting unread on `s`.
void wait_for_incoming_bytes(tcp::socket &s) {
  // Polls every millisecond; available() counts the bytes readable without blocking.
  while (s.available() == 0)
    std::this_thread::sleep_for(1ms);
}

} // namespace

// The request must carry exactly the five headers an upgrade needs. The names are sorted because
// header order is not fixed, and Host must include the port.
TEST(WebSocketClient, HandshakeAddsNothingOfItsOwn) {
  test::Watchdog guard(60s);
  TestServer server;
  auto url = server.url("/ws/4772");
  auto client = std::async(std::launch::async, [url] { return connect_to(url); });
  http::request<http::string_body> req;
  auto ws = server.accept(&req);
  ASSERT_TRUE(client.get().has_value());
  EXPECT_EQ(req.target(), "/ws/4772");
  std::vector<std::string> names;
  for (const auto &field : req)
    names.push_back(std::string(field.name_string()));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
}

TEST(WebSocketClient, ConnectFailuresGiveTheirTexts) {
  test::Watchdog guard(60s);
  TestServer server;
  const std::string port = std::to_string(server.port());

  // wss: the TCP connection is made and closed again
  auto tls = std::async(std::launch::async, [&] { return connect_to("wss://127.0.0.1:" + port); });
  // For a wss URL the client makes the TCP connection and then fails without TLS. The eof on the
  // server's read shows that the client closed the socket.
  tcp::socket s = server.accept_tcp();
  auto r = tls.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "URL error: TLS support not compiled in");
  char byte;
  boost::system::error_code ec;
  // The error_code overload reports eof through ec instead of throwing.
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  struct Case {
    std::string url, want;
  };
  // http and scheme-less URLs fail with the same text, and a ws URL with an empty authority fails
  // on the host.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/ws/1", "URL error: URL scheme not supported"},
      {"127.0.0.1:" + port, "URL error: URL scheme not supported"},
      {"ws:///ws/1", "URL error: No host name in the URL"},
  };
  for (const auto &c : cases) {
    auto res = connect_to(c.url);
    ASSERT_FALSE(res.has_value()) << c.url;
    EXPECT_EQ(res.error().display(), c.want) << c.url;
  }

  // nothing listens there any more
  unsigned short closed_port;
  {
    // Destroying the server closes its listener, so a connect to that port is refused. Only the
    // "IO error: " prefix is checked, because the rest of the text comes from the OS.
    TestServer gone;
    closed_port = gone.port();
  }
  auto refused = connect_to("ws://127.0.0.1:" + std::to_string(closed_port) + "/ws/1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("IO error: ")) << refused.error().display();

  // the server refuses the upgrade
  auto declined = std::async(std::launch::async, [&] { return connect_to(server.url("/x")); });
  {
    // A hand-written 404 with Connection: close. Beast's version 11 means HTTP/1.1, and the client
    // must report both the status code and the reason phrase.
    tcp::socket peer = server.accept_tcp();
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(peer, buffer, req);
    http::response<http::string_body> res{http::status::not_found, 11};
    res.set(http::field::connection, "close");
    res.prepare_payload();
    http::write(peer, res);
  }
  auto d = declined.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "HTTP error: 404 Not Found");
}

// The peer sends text, binary, a ping, text, then a close. The ping must not surface as a message.
// After the three data messages, the fourth read reports closed, and a fifth read must report
// closed again instead of blocking.
TEST(WebSocketClient, ReadsTextBinaryAndTheEnd) {
  test::Watchdog guard(60s);
  TestServer server;
  auto [client, ws] = connect_pair(server);
  // The server writes, pings and closes on its own thread; the close waits for the client's reply.
  std::thread peer([&ws] {
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"type":"offer"})")));
    ws.binary(true);
    ws.write(asio::buffer(std::string("\x01\x02", 2)));
    ws.ping({});
    ws.text(true);
    ws.write(asio::buffer(std::string("after ping")));
    boost::system::error_code ec;
    // The error_code overload keeps the peer thread from throwing if the connection ends first.
    ws.close(websocket::close_code::normal, ec);
  });

  // split consumes the client, leaving a read half and a write half that can be used by different
  // tasks.
  auto [reader, writer] = std::move(client).split();
  auto items = rt::block_on([&reader]() -> rt::Async<std::vector<WebSocketMessage>> {
    std::vector<WebSocketMessage> got;
    for (int i = 0; i < 5; ++i)
      got.push_back(co_await reader.read());
    co_return got;
  });
  using K = WebSocketMessage::Kind;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, K::text);
  EXPECT_EQ(items[0].data, R"({"type":"offer"})");
  EXPECT_EQ(items[1].kind, K::binary);
  EXPECT_EQ(items[1].data, std::string("\x01\x02", 2));
  EXPECT_EQ(items[2].kind, K::text);
  EXPECT_EQ(items[2].data, "after ping");
  EXPECT_EQ(items[3].kind, K::closed);
  EXPECT_EQ(items[4].kind, K::closed);
  peer.join();
}

// ---------------------------------------------------------------------------------------------
// The writer

TEST(SignalingWriter, KeepsEachProducersOrderAndEndsWithTheLastSender) {
  test::Watchdog guard(60s);
  TestServer server;
  auto [client, ws] = connect_pair(server);
  auto [reader, writer] = std::move(client).split();
  // The writer takes the queue's receiver; it ends once every sender is gone and the queue is
  // empty.
  auto [tx, rx] = rt::make_queue<std::string>(SIGNALING_QUEUE_CAPACITY);
  auto writer_task = rt::spawn(signaling_writer(std::move(rx), std::move(writer)));

  // Three producers each send 100 texts of the form "p:i". Only each producer's own order is
  // checked, through the next[p] counters; how the producers interleave is not constrained.
  constexpr int producers = 3, each = 100;
  std::vector<rt::TaskHandle> tasks;
  for (int p = 0; p < producers; ++p)
    tasks.push_back(rt::spawn([p, tx]() mutable -> rt::Async<void> {
      for (int i = 0; i < each; ++i) {
        std::string text = std::to_string(p) + ":" + std::to_string(i);
        auto send_op = tx.send(std::move(text));
        bool sent = co_await std::move(send_op);
        EXPECT_TRUE(sent);
      }
    }));
  // Dropping the test's own sender leaves only the producers' copies, so the writer can end once
  // they finish.
  tx = {};
  std::vector<int> next(producers, 0);
  for (int n = 0; n < producers * each; ++n) {
    auto text = read_text(ws);
    // Reading p from the first character works only while there are fewer than ten producers.
    int p = text[0] - '0';
    ASSERT_EQ(text, std::to_string(p) + ":" + std::to_string(next[p])) << "out of order";
    ++next[p];
  }
  for (auto &t : tasks)
    t.wait();
  writer_task.wait(); // every sender gone and nothing left
  EXPECT_FALSE(writer_task.aborted());
  reader = {}; // both halves gone: the socket closes, without a close message
  beast::flat_buffer b;
  boost::system::error_code ec;
  ws.read(b, ec);
  // The read must fail, and the failure must not be websocket::error::closed, which would mean a
  // close frame was sent.
  EXPECT_NE(ec, websocket::error::closed);
  EXPECT_TRUE(ec);
}

TEST(SignalingWriter, QueuesThirtyTwoWhileStuckAndFlushesAfterTheLastSender) {
  test::Watchdog guard(120s);
  TestServer server;
  auto [client, ws] = connect_pair(server);
  auto [reader, writer] = std::move(client).split();
  // The read half is dropped at once; the writer half alone keeps the connection open.
  reader = {};
  auto [tx, rx] = rt::make_queue<std::string>(SIGNALING_QUEUE_CAPACITY);
  auto writer_task = rt::spawn(signaling_writer(std::move(rx), std::move(writer)));

  // A text far larger than the socket buffers holds the writer while the server reads nothing.
  const std::string big(32u << 20, 'x');
  // try_send never waits. The writer takes this text and then stalls part way through the write,
  // because the server reads nothing and its receive buffer is small.
  ASSERT_TRUE(tx.try_send(big));
  // Waiting until bytes arrive proves the writer has already dequeued the big text. Otherwise the
  // queue would have one slot fewer, and the count below would be off by one.
  wait_for_incoming_bytes(ws.next_layer());

  // The test expects exactly 32 queued texts to fit, so a 33rd try_send fails.
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(tx.try_send("m" + std::to_string(i))) << i;
  EXPECT_FALSE(tx.try_send("full"));
  std::atomic<bool> late_sent{false};
  test::SuspendedTasks suspended;
  // This producer's send must suspend until room appears. wait_until below polls, for up to 10s,
  // until the task has reached its mark.
  auto late = rt::spawn([tx, &late_sent, &suspended]() mutable -> rt::Async<void> {
    std::string text = "late";
    co_await suspended.mark();
    auto send_op = tx.send(std::move(text));
    late_sent = co_await std::move(send_op);
  });
  ASSERT_TRUE(test::wait_until([&] { return suspended.count() == 1; }, 10s));
  suspended.settle();
  EXPECT_FALSE(late.finished()); // waits for room
  tx = {};                       // the producers' senders are the only ones left

  // Reading the big text unblocks the writer. It then drains the 32 queued texts in order, which
  // frees room, so the late send completes with true and "late" arrives last.
  EXPECT_EQ(read_text(ws).size(), big.size());
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(read_text(ws), "m" + std::to_string(i));
  late.wait();
  EXPECT_TRUE(late_sent);
  EXPECT_EQ(read_text(ws), "late");
  writer_task.wait();
  beast::flat_buffer b;
  boost::system::error_code ec;
  ws.read(b, ec);
  EXPECT_TRUE(ec); // the connection is gone, and nothing else came
}

TEST(SignalingWriter, FailedWriteClosesTheQueueAndWakesWaitingProducers) {
  test::Watchdog guard(120s);
  TestServer server;
  auto [client, ws] = connect_pair(server);
  auto [reader, writer] = std::move(client).split();
  auto [tx, rx] = rt::make_queue<std::string>(SIGNALING_QUEUE_CAPACITY);
  auto writer_task = rt::spawn(signaling_writer(std::move(rx), std::move(writer)));

  // Same setup as the previous test: the writer is stuck mid-write and the 32 slots are then
  // filled.
  ASSERT_TRUE(tx.try_send(std::string(32u << 20, 'x')));
  wait_for_incoming_bytes(ws.next_layer());
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(tx.try_send("m" + std::to_string(i)));
  std::atomic<int> woken_false{0};
  test::SuspendedTasks suspended;
  std::vector<rt::TaskHandle> waiting;
  // Three producers that will wait for room in the full queue.
  for (int i = 0; i < 3; ++i)
    waiting.push_back(rt::spawn([tx, &woken_false, &suspended]() mutable -> rt::Async<void> {
      std::string text = "waiting";
      co_await suspended.mark();
      auto send_op = tx.send(std::move(text));
      bool sent = co_await std::move(send_op);
      if (!sent)
        ++woken_false;
    }));
  ASSERT_TRUE(test::wait_until([&] { return suspended.count() == 3; }, 10s));
  suspended.settle();
  for (auto &w : waiting)
    EXPECT_FALSE(w.finished());

  // Reset the connection under the writer.
  ws.next_layer().set_option(asio::socket_base::linger(true, 0));
  ws.next_layer().close();

  // The test expects the writer to end on the failure and close the queue. That wakes every
  // waiting send with false rather than leaving it suspended.
  writer_task.wait();
  for (auto &w : waiting)
    w.wait();
  EXPECT_EQ(woken_false, 3);
  // Once the queue is closed, both try_send and send report false.
  EXPECT_FALSE(tx.try_send("after"));
  EXPECT_TRUE(tx.is_closed());
  bool sent = rt::block_on([tx]() mutable -> rt::Async<bool> {
    std::string text = "after";
    auto send_op = tx.send(std::move(text));
    bool ok = co_await std::move(send_op);
    co_return ok;
  });
  EXPECT_FALSE(sent);

  // The read half still answers: the failure, then the end of the stream.
  auto items = rt::block_on([&reader]() -> rt::Async<std::vector<WebSocketMessage::Kind>> {
    std::vector<WebSocketMessage::Kind> got;
    for (int i = 0; i < 3; ++i) {
      WebSocketMessage m = co_await reader.read();
      got.push_back(m.kind);
    }
    co_return got;
  });
  EXPECT_NE(items[0], WebSocketMessage::Kind::text);
  EXPECT_EQ(items[2], WebSocketMessage::Kind::closed);
}

// Aborting a task that is suspended in read ends the task, and the code after the read never runs.
TEST(WebSocketClient, AbortingAReadingTaskEndsIt) {
  test::Watchdog guard(60s);
  TestServer server;
  auto [client, ws] = connect_pair(server);
  auto [reader, writer] = std::move(client).split();
  std::atomic<bool> returned{false};
  test::SuspendedTasks suspended;
  auto task = rt::spawn([&reader, &returned, &suspended]() -> rt::Async<void> {
    co_await suspended.mark();
    co_await reader.read(); // the server sends nothing
    returned = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return suspended.count() == 1; }, 10s));
  suspended.settle(); // the task now waits in the read
  task.abort();
  task.wait();
  EXPECT_TRUE(task.aborted());
  EXPECT_FALSE(returned);
}

// The echo thread sends each text back, so reads and writes overlap on one connection across 300
// round trips.
TEST(WebSocketClient, ReadsWhileAnotherTaskWrites) {
  test::Watchdog guard(60s);
  TestServer server;
  auto [client, ws] = connect_pair(server);
  constexpr int count = 300;
  std::thread echo([&ws] {
    for (int i = 0; i < count; ++i) {
      std::string text = read_text(ws);
      ws.text(true);
      ws.write(asio::buffer(text));
    }
  });
  auto [reader, writer] = std::move(client).split();
  auto [tx, rx] = rt::make_queue<std::string>(SIGNALING_QUEUE_CAPACITY);
  auto writer_task = rt::spawn(signaling_writer(std::move(rx), std::move(writer)));
  auto producer = rt::spawn([tx]() mutable -> rt::Async<void> {
    for (int i = 0; i < count; ++i) {
      std::string text = "echo " + std::to_string(i);
      auto send_op = tx.send(std::move(text));
      co_await std::move(send_op);
    }
  });
  // Only the producer's sender remains, so the writer finishes after the last echo text is sent.
  tx = {};
  auto got = rt::block_on([&reader]() -> rt::Async<std::vector<std::string>> {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
      WebSocketMessage m = co_await reader.read();
      // Stopping on a non-text message makes a failure show up as a short count in the size check
      // below, not as a hang.
      if (m.kind != WebSocketMessage::Kind::text)
        break;
      texts.push_back(std::move(m.data));
    }
    co_return texts;
  });
  // The echo thread returns after its 300th reply, which the reader has already received by this
  // point.
  echo.join();
  producer.wait();
  writer_task.wait();
  ASSERT_EQ(got.size(), std::size_t(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(got[i], "echo " + std::to_string(i));
}
