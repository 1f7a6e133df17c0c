// The host engine end to end under bursts: offers and candidates faster than any viewer sends them,
// from a raw client on the relay, with a real Chromium viewer and the real stack behind the host.
#include "core/console.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "signaling/websocket_client.hpp"
#include "support/chromium.hpp"
#include "support/engine_fixture.hpp"
#include "support/moving_picture.hpp"
#include "support/real_engine_fixture.hpp"
#include "support/recording_input_simulator.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bytes.hpp"
#include "support/wait_until.hpp"
#include "webrtc/host_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;
using test::InjectedEvent;

namespace {

using qb::test::make_bytes;
using qb::test::read_file;
using qb::test::sha256_hex;
using qb::test::wait_until;
using HostEngine = qb::test::real_engine::HostEngine;
using qb::test::real_engine::WatchedChannel;

// A WebSocket client that writes a whole burst of text messages with one send: faster than any
// client that waits for each write. Blocking sockets on loopback; the test's thread only.
class BurstClient {
public:
  BurstClient(unsigned short port, const std::string &path) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
      return;
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(request))
      return;
    std::string response;
    char c;
    while (!response.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1)
      response.push_back(c);
    open_ = response.starts_with("HTTP/1.1 101");
  }
  ~BurstClient() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool open() const { return open_; }

  // Client frames must be masked; an all-zero mask leaves the payload as it is.
  static void add_frame(std::string &out, const std::string &text) {
    out.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      out.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      // Up to 64 KiB, which is all this client sends.
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(text.size() >> 8));
      out.push_back(static_cast<char>(text.size() & 0xff));
    }
    out.append(4, '\0');
    out += text;
  }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next text message from the relay (server frames are unmasked and, here, unfragmented);
  // nothing once the socket ends or stays silent past its receive limit.
  std::optional<std::string> read_text() {
    for (;;) {
      unsigned char head[2];
      if (!read_exact(head, 2))
        return std::nullopt;
      std::uint64_t size = head[1] & 0x7f;
      if (size >= 126) {
        unsigned char ext[8];
        const std::size_t n = size == 126 ? 2 : 8;
        if (!read_exact(ext, n))
          return std::nullopt;
        size = 0;
        for (std::size_t i = 0; i < n; ++i)
          size = size << 8 | ext[i];
      }
      std::string payload(size, '\0');
      if (!read_exact(payload.data(), payload.size()))
        return std::nullopt;
      if ((head[0] & 0x0f) == 0x1)
        return payload;
      if ((head[0] & 0x0f) == 0x8)
        return std::nullopt;
    }
  }

private:
  bool read_exact(void *to, std::size_t n) {
    auto *p = static_cast<char *>(to);
    while (n > 0) {
      ssize_t got = ::read(fd_, p, n);
      if (got <= 0)
        return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool open_ = false;
};

// An offer whose media sections carry their own names, which the answer repeats.
std::string with_mids(const std::string &sdp, const std::string &tag) {
  std::string out = std::regex_replace(sdp, std::regex("a=group:BUNDLE 0 1\r\n"),
                                       "a=group:BUNDLE " + tag + "v " + tag + "d\r\n");
  out = std::regex_replace(out, std::regex("a=mid:0\r\n"), "a=mid:" + tag + "v\r\n");
  return std::regex_replace(out, std::regex("a=mid:1\r\n"), "a=mid:" + tag + "d\r\n");
}

TEST_F(HostEngine, AnOfferBurstIsAnsweredForItsNewestAndTheNextViewerIsServed) {
  const std::string sdp = browser->eval("viewer.offerDirect()", 20s);
  ASSERT_NE(sdp.find("a=group:BUNDLE 0 1\r\n"), std::string::npos) << sdp;
  constexpr int offers = 10;
  std::string burst;
  for (int i = 0; i < offers; ++i)
    BurstClient::add_frame(
        burst, json{{"type", "offer"}, {"sdp", with_mids(sdp, "o" + std::to_string(i))}}.dump());
  const std::string newest = "a=mid:o" + std::to_string(offers - 1) + "v\r\n";
  int answers = 0;
  {
    BurstClient client(relay->port(), "/ws/424242");
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.send_all(burst));
    // Answers come in the order of their offers, so the newest one's is the last.
    bool answered_newest = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answered_newest && std::chrono::steady_clock::now() < deadline) {
      auto text = client.read_text();
      ASSERT_TRUE(text) << dump();
      auto value = json::parse(*text);
      if (!value.contains("sdp"))
        continue;
      ++answers;
      EXPECT_EQ(value["type"], "answer");
      answered_newest = value["sdp"].get<std::string>().find(newest) != std::string::npos;
    }
    ASSERT_TRUE(answered_newest) << dump();
    // The client leaves at once; its last session still trickles candidates that must not reach
    // the next viewer.
  }
  const int paths = count_lines("Received new SDP Offer. Re-initializing WebRTC Context...");
  EXPECT_EQ(paths, answers);
  EXPECT_GE(paths, 1);
  EXPECT_LT(paths, offers);

  connect_viewer();
  ASSERT_TRUE(wait_until(
      [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>() >= 5; }, 20s))
      << browser->eval("viewer.inboundFrames()").dump();
  int viewer_answers = 0;
  for (auto &item : browser->eval("viewer.received"))
    viewer_answers += json::parse(item.get<std::string>()).contains("sdp");
  EXPECT_EQ(viewer_answers, 1);
  EXPECT_EQ(count_lines("Received new SDP Offer. Re-initializing WebRTC Context..."), paths + 1);
}

TEST_F(HostEngine, ACandidateFloodDoesNotTakeTheHostOffTheRelay) {
  // A raw client in the viewer's place: a real offer, so every candidate reaches a session, and
  // right behind it the whole flood in one write, while the host is still building the session.
  // Standard output on a slow terminal: every line the loop prints takes a while.
  set_console_sink([this](std::string_view line) {
    if (line == "Received ICE Candidate")
      std::this_thread::sleep_for(200us);
    keep_line(line);
  });
  auto lost = [&] {
    for (auto &l : console())
      if (l.starts_with("Signaling connection lost"))
        return true;
    return false;
  };
  constexpr int flood = 20000;
  struct Case {
    std::size_t padding; // a member the host ignores
    // More than the relay and the sockets can buffer at once, and more than the host holds: the
    // host may be dropped, or drop the oldest candidates itself.
    bool may_be_dropped;
  };
  const std::string REFUSED = "Failed to apply SDP offer: ";
  auto refusals = [&] {
    int n = 0;
    for (auto &l : console())
      n += l.starts_with(REFUSED);
    return n;
  };
  const Case cases[] = {{0, false}, {2000, true}};
  int connects = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.padding);
    std::string burst;
    BurstClient::add_frame(
        burst, json{{"type", "offer"}, {"sdp", browser->eval("viewer.offerDirect()", 20s)}}.dump());
    const std::string pad = c.padding ? R"(,"pad":")" + std::string(c.padding, 'p') + "\"" : "";
    for (int i = 0; i < flood; ++i)
      BurstClient::add_frame(burst,
                             R"({"candidate":{"candidate":"candidate:)" + std::to_string(i) +
                                 R"( 1 udp 2122260223 10.213.9.)" + std::to_string(i % 250 + 1) +
                                 R"( 9 typ host","sdpMid":"0","sdpMLineIndex":0})" + pad + "}");
    // Last, an offer the host refuses: read in order, its refusal comes after all the rest.
    BurstClient::add_frame(burst, R"({"type":"offer","sdp":"end of the flood"})");
    const int before = count_lines("Received ICE Candidate");
    const int refused_before = refusals();
    {
      // The last viewer's slot on the path frees as the relay sees its socket close.
      browser->eval("viewer.ws && viewer.ws.close(), 1");
      std::unique_ptr<BurstClient> client;
      ASSERT_TRUE(wait_until(
          [&] {
            client = std::make_unique<BurstClient>(relay->port(), "/ws/424242");
            return client->open();
          },
          10s));
      ASSERT_TRUE(client->send_all(burst));
      // Holds its connection until the host has read everything or has been dropped.
      EXPECT_TRUE(wait_until([&] { return refusals() > refused_before || lost(); }, 60s));
    }
    if (!c.may_be_dropped) {
      EXPECT_EQ(count_lines("Received ICE Candidate") - before, flood);
      EXPECT_FALSE(lost()) << dump();
    } else if (!lost()) {
      EXPECT_LE(count_lines("Received ICE Candidate") - before, flood);
    } else {
      // Dropped anyway: back on the relay within the first back-off.
      ++connects;
      EXPECT_TRUE(wait_until([&] { return count_lines("WebSocket connected!") == connects; }, 5s));
    }
    EXPECT_EQ(count_lines("WebSocket connected!"), connects);
    EXPECT_FALSE(engine.finished());

    // A real viewer is served once the flooding client has gone.
    join_relay();
    ASSERT_EQ(browser->eval("viewer.waitOpen()", 30s), true) << dump();
  }
}

} // namespace
