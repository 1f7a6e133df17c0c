// A relay that goes silent: inside a private network namespace every packet to and from the relay
// is dropped (nftables), with no FIN or RST, as when a NAT forgets the mapping. The host notices
// within its idle deadline, keeps trying by its back-off, and is back on the relay once packets
// flow again, where a new viewer is answered. The WebRTC stack and the video are doubles.
#include "core/console.hpp"
#include "signaling/websocket_client.hpp"
#include "support/fake_peer_connection.hpp"
#include "support/netns.hpp"
#include "support/recording_input_simulator.hpp"
#include "support/relay_process.hpp"
#include "support/scripted_capturer.hpp"
#include "support/scripted_encoder.hpp"
#include "support/video_world.hpp"
#include "support/wait_until.hpp"
#include "support/watchdog.hpp"
#include "webrtc/host_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace qb;
using namespace std::chrono_literals;
using test::wait_until;

namespace {

bool run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Drops every TCP packet to or from `port` on the way out, which on loopback is every packet of
// both directions; the table goes with the object.
class Blackhole {
public:
  explicit Blackhole(unsigned short port) {
    const std::string p = std::to_string(port);
    ok_ = run("nft add table inet qb_silence") &&
          run("nft add chain inet qb_silence out '{ type filter hook output priority 0; }'") &&
          run("nft add rule inet qb_silence out tcp dport " + p + " drop") &&
          run("nft add rule inet qb_silence out tcp sport " + p + " drop");
  }
  ~Blackhole() { lift(); }
  bool ok() const { return ok_; }
  void lift() {
    if (std::exchange(ok_, false))
      run("nft delete table inet qb_silence");
  }

private:
  bool ok_ = false;
};

class Lines {
public:
  void add(std::string_view line) {
    std::lock_guard lock(m_);
    all_.emplace_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(m_);
    return all_;
  }
  int count(const std::string &line) const {
    auto a = all();
    return static_cast<int>(std::count(a.begin(), a.end(), line));
  }
  std::string dump() const {
    std::string out;
    for (auto &l : all())
      out += "  " + l + "\n";
    return out;
  }

private:
  mutable std::mutex m_;
  std::vector<std::string> all_;
};

std::string offer_message() {
  return nlohmann::json{{"type", "offer"},
                        {"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=after\r\nt=0 0\r\nm=video 9 "
                                "UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"}}
      .dump();
}

// A viewer in the raw: joins the path (waiting while the relay still holds a slot), offers and
// gives the first text that comes back.
std::string offer_and_read_reply(const std::string &url) {
  std::optional<signaling::WebSocketClient> client;
  wait_until(
      [&] {
        auto c = rt::block_on(signaling::WebSocketClient::connect(url));
        if (c)
          client = std::move(*c);
        return client.has_value();
      },
      10s);
  if (!client)
    return "(the viewer could not join)";
  return rt::block_on([&]() -> rt::Async<std::string> {
    auto sent = co_await client->write_text(offer_message());
    if (!sent)
      co_return "(the offer was not sent: " + sent.error().display() + ")";
    for (;;) {
      auto item = co_await client->read();
      if (item.kind == signaling::WebSocketMessage::Kind::text)
        co_return item.data;
      if (item.kind == signaling::WebSocketMessage::Kind::closed)
        co_return "(closed before a reply)";
    }
  });
}

} // namespace

TEST(SilentRelay, IsNoticedWithinItsDeadlineAndTheHostComesBackWhenPacketsFlow) {
  if (!test::in_private_network)
    GTEST_SKIP() << "needs root for a private network namespace";
  if (!run("nft --version"))
    GTEST_SKIP() << "needs nftables";
  test::Watchdog guard(180s);
  auto lines = std::make_shared<Lines>();
  set_console_sink([lines](std::string_view line) { lines->add(line); });

  test::FakeRtc rtc;
  auto video = std::make_shared<test::VideoWorld>();
  auto injected = std::make_shared<test::InjectionLog>();
  webrtc::EngineParts parts;
  parts.peer_connection = rtc.factory();
  parts.input_simulator = [injected]() -> Result<std::unique_ptr<InputSimulator>> {
    return std::make_unique<test::RecordingInputSimulator>(
        injected, std::pair<std::int32_t, std::int32_t>{1920, 1080});
  };
  parts.video.capturer = [video]() -> Result<std::unique_ptr<DesktopCapturer>> {
    return std::make_unique<test::ScriptedCapturer>(*video);
  };
  parts.video.encoder = [video](std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t) -> Result<std::unique_ptr<H264Encoder>> {
    return std::make_unique<test::ScriptedEncoder>(*video);
  };

  test::RelayProcess relay;
  const std::string url = relay.url("626262");
  const std::string address = "127.0.0.1:" + std::to_string(relay.port());
  auto file_channel = std::make_shared<FileChannelSlot>();
  auto engine = rt::spawn(webrtc::host_engine_task(url, file_channel, parts));
  ASSERT_TRUE(wait_until([&] { return lines->count("WebSocket connected!") == 1; }, 10s))
      << lines->dump();

  Blackhole silence(relay.port());
  ASSERT_TRUE(silence.ok()) << "nftables refused the rules";
  const auto silent_since = std::chrono::steady_clock::now();
  const std::string noticed = "Signaling connection lost (Timed out: nothing heard from the server "
                              "for 30 s); reconnecting in 1 s";
  ASSERT_TRUE(wait_until([&] { return lines->count(noticed) == 1; }, 50s)) << lines->dump();
  const auto noticed_after = std::chrono::steady_clock::now() - silent_since;
  EXPECT_LT(noticed_after, 45s);
  std::printf("silent relay noticed after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(noticed_after).count()));

  // Still silent: the next attempt runs into its connect deadline, and the back-off goes on.
  const std::string retried = "Signaling connection lost (Timed out: connecting to " + address +
                              " took more than 10 s); reconnecting in 2 s";
  ASSERT_TRUE(wait_until([&] { return lines->count(retried) == 1; }, 20s)) << lines->dump();
  EXPECT_EQ(lines->count("WebSocket connected!"), 1);

  silence.lift();
  ASSERT_TRUE(wait_until([&] { return lines->count("WebSocket connected!") == 2; }, 20s))
      << lines->dump();
  std::string reply = offer_and_read_reply(url);
  EXPECT_NE(reply.find(R"("type":"answer")"), std::string::npos) << reply << "\n" << lines->dump();
  EXPECT_FALSE(engine.finished());

  for (int n = 1; n <= rtc.made(); ++n) {
    auto pc = rtc.pc(n);
    if (pc->report_gone())
      wait_until([&] { return pc->closed(); }, 10s);
  }
  video->wait_for([&] { return video->capturers_alive == 0; });
  engine.abort();
  EXPECT_TRUE(wait_until([&] { return engine.finished(); }, 10s));
  relay.stop();
  set_console_sink({});
}
