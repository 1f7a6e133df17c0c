// The host engine end to end: a real relay, a real headless Chromium viewer, real files, inside a
// private network namespace. Input goes to a recording simulator; video comes from a moving test
// picture through the real encoder.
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

TEST_F(HostEngine, AnswersTricklesRoutesChannelsAndStreamsVideo) {
  connect_viewer();
  // ICE may connect on the viewer's candidates before the host's have all crossed the relay.
  ASSERT_TRUE(
      wait_until([&] { return browser->eval("viewer.received.length").get<int>() >= 2; }, 10s));
  auto received = browser->eval("viewer.received");
  int answers = 0, candidates = 0;
  const std::regex candidate_form(
      R"(^\{"candidate":\{"candidate":"candidate:\S+ \d+ (udp|tcp) \d+ \S+ \d+ typ )"
      R"((host|srflx|prflx|relay)( tcptype \S+)?( raddr \S+ rport \d+)?","sdpMLineIndex":0,)"
      R"("sdpMid":"","usernameFragment":null\}\}$)");
  for (auto &item : received) {
    std::string text = item.get<std::string>();
    auto value = json::parse(text);
    if (value.contains("type")) {
      ++answers;
      EXPECT_EQ(value["type"], "answer");
      EXPECT_EQ(text, R"({"sdp":)" + json(value["sdp"]).dump() + R"(,"type":"answer"})");
      EXPECT_NE(value["sdp"].get<std::string>().find("a=sendonly"), std::string::npos);
    } else {
      ++candidates;
      EXPECT_TRUE(std::regex_match(text, candidate_form)) << text;
    }
  }
  EXPECT_EQ(answers, 1);
  EXPECT_GE(candidates, 1);

  auto all = console();
  std::vector<std::string> expected_start = {
      "Connecting to signaling server at " + url, "WebSocket connected!",
      "Received new SDP Offer. Re-initializing WebRTC Context..."};
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), expected_start);
  int input_lines = 0, file_lines = 0;
  for (auto &l : all) {
    input_lines += std::regex_match(l, std::regex(R"(New DataChannel input-channel \d+)"));
    file_lines += std::regex_match(l, std::regex(R"(New DataChannel file-transfer \d+)"));
  }
  EXPECT_EQ(input_lines, 1) << dump();
  EXPECT_EQ(file_lines, 1) << dump();
  EXPECT_EQ(count_lines("New File Transfer DataChannel opened!"), 1);
  EXPECT_GE(count_lines("Received ICE Candidate"), 1)
      << browser->eval("viewer.localCandidates").dump() << browser->eval("viewer.state()").dump();
  EXPECT_EQ(count_lines("Aborting old video loop & closing previous PeerConnection..."), 0);

  // Input events reach the simulator in order.
  json events = json::array();
  std::vector<InjectedEvent> expected;
  for (int i = 0; i < 40; ++i) {
    events.push_back({{"type", "mousemove"}, {"x", i / 40.0}, {"y", 0.5}});
    expected.push_back(InjectedEvent::move(static_cast<std::int32_t>(1920 * (i / 40.0)), 540));
  }
  events.push_back({{"type", "mousedown"}, {"button", "right"}});
  expected.push_back(InjectedEvent::button_event(MouseButton::Right, Direction::Press));
  events.push_back({{"type", "mouseup"}, {"button", "right"}});
  expected.push_back(InjectedEvent::button_event(MouseButton::Right, Direction::Release));
  events.push_back({{"type", "keydown"}, {"key", "Enter"}});
  expected.push_back(
      InjectedEvent::key_event(Key::named_key(Key::Named::Return), Direction::Press));
  events.push_back({{"type", "keyup"}, {"key", "a"}});
  expected.push_back(InjectedEvent::key_event(Key::character_key(U'a'), Direction::Release));
  browser->eval("viewer.sendInput(" + events.dump() + ")");
  std::vector<InjectedEvent> got;
  ASSERT_TRUE(wait_until(
      [&] {
        auto more = injected->take();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= expected.size();
      },
      15s));
  EXPECT_EQ(got, expected);

  // Video frames decode in the viewer.
  ASSERT_TRUE(wait_until(
      [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>() >= 10; }, 20s))
      << browser->eval("viewer.inboundFrames()").dump();
  EXPECT_EQ(browser->eval("viewer.inboundFrames()")["width"], 320);

  // The viewer leaving lets the session's simulator go, so no key it pressed stays down, and ends
  // the session: its video task (and with it capture and encoding) is gone before the line.
  EXPECT_EQ(simulators_released->load(), 0);
  EXPECT_EQ(capturers_released->load(), 0);
  browser->eval("viewer.pc.close(), 1");
  EXPECT_TRUE(wait_until([&] { return simulators_released->load() == 1; }, 10s));
  ASSERT_TRUE(wait_until([&] { return has_line("Viewer disconnected"); }, 20s)) << dump();
  EXPECT_EQ(capturers_released->load(), 1);
  EXPECT_EQ(capturers_made->load(), 1);
  EXPECT_EQ(count_lines("Aborting old video loop & closing previous PeerConnection..."), 0);

  // A later viewer is served as before.
  join_relay();
  ASSERT_EQ(browser->eval("viewer.waitOpen()", 30s), true) << dump();
  ASSERT_TRUE(wait_until(
      [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>() >= 5; }, 20s))
      << browser->eval("viewer.inboundFrames()").dump();
  EXPECT_EQ(capturers_made->load(), 2);
  EXPECT_EQ(count_lines("Viewer disconnected"), 1);
}

TEST_F(HostEngine, FilesCrossBothWaysIntact) {
  connect_viewer();
  // Viewer to host, into the Downloads folder.
  auto sent = browser->eval("viewer.sendFile('../report.bin', 300001, 7)", 60s);
  auto saved = downloads->path() / "report.bin";
  ASSERT_TRUE(wait_until([&] { return has_line("File transfer completed!"); }, 30s)) << dump();
  EXPECT_TRUE(has_line("Receiving file to: " + saved.string())) << dump();
  EXPECT_EQ(sha256_hex(read_file(saved)), sent["sha256"].get<std::string>());
  EXPECT_EQ(sha256_hex(make_bytes(300001, 7)), sent["sha256"].get<std::string>());

  // Host to viewer, with back-pressure.
  auto watched = std::make_shared<WatchedChannel>(file_channel());
  AppState watched_state;
  rt::block_on([&]() -> rt::Async<void> {
    auto slot = co_await watched_state.file_channel->lock();
    *slot = watched;
  });
  test::TempDir files;
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> chunks; // empty: not checked one by one
  };
  const std::vector<Case> cases = {
      {"empty.bin", 0, {}},
      {"one.bin", 65536, {65536}},
      {"two.bin", 65537, {65536, 1}},
      {"big.bin", 20u << 20, {}},
  };
  int index = 0;
  for (const auto &c : cases) {
    auto bytes = make_bytes(c.size, 100 + index);
    auto path = files.path() / c.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    auto r = send_file(path.string(), watched_state);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(
        has_line("Sending file: " + c.name + " (" + std::to_string(c.size) + " bytes) to client"));
    ++index;
    ASSERT_TRUE(
        wait_until([&] { return browser->eval("viewer.files.length").get<int>() == index; }, 120s));
    auto got = browser->eval("viewer.files[" + std::to_string(index - 1) + "]");
    EXPECT_EQ(got["start"], R"({"mimeType":"application/octet-stream","name":")" + c.name +
                                R"(","size":)" + std::to_string(c.size) +
                                R"(,"type":"file-start"})");
    EXPECT_EQ(got["end"], R"({"type":"file-end"})");
    EXPECT_EQ(got["size"], c.size);
    EXPECT_EQ(got["sha256"], sha256_hex(bytes)) << c.name;
    if (!c.chunks.empty() || c.size == 0) {
      EXPECT_EQ(got["sizes"], json(c.chunks)) << c.name;
    }
  }
  EXPECT_EQ(count_lines("Finished sending file!"), 4);
  EXPECT_LE(watched->max_buffered.load(), 5'242'880u + 65'536u);

  // Two sends at once on one channel: the second waits, the files never interleave.
  auto a = make_bytes(3u << 20, 1), b = make_bytes(1u << 20, 2);
  std::ofstream(files.path() / "a.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(a.data()), static_cast<std::streamsize>(a.size()));
  std::ofstream(files.path() / "b.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  auto pa = (files.path() / "a.bin").string(), pb = (files.path() / "b.bin").string();
  auto both = rt::block_on([&]() -> rt::Async<bool> {
    std::shared_ptr<Result<json>> ra = std::make_shared<Result<json>>(json()),
                                  rb = std::make_shared<Result<json>>(json());
    AppState *app = &watched_state;
    auto ta = rt::spawn(
        [ra, pa, app]() -> rt::Async<void> { *ra = co_await send_file_to_client(pa, *app); });
    auto tb = rt::spawn(
        [rb, pb, app]() -> rt::Async<void> { *rb = co_await send_file_to_client(pb, *app); });
    co_await ta.join();
    co_await tb.join();
    co_return ra->has_value() && rb->has_value();
  });
  EXPECT_TRUE(both);
  ASSERT_TRUE(
      wait_until([&] { return browser->eval("viewer.files.length").get<int>() == 6; }, 60s));
  std::set<std::string> hashes = {browser->eval("viewer.files[4].sha256").get<std::string>(),
                                  browser->eval("viewer.files[5].sha256").get<std::string>()};
  EXPECT_EQ(hashes, (std::set<std::string>{sha256_hex(a), sha256_hex(b)}));
}

TEST_F(HostEngine, SendFileErrorTexts) {
  AppState fresh;
  auto none = send_file("/nonexistent", fresh);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No client connected or data channel not open");

  connect_viewer();
  auto missing = send_file("/nonexistent/dir/file.bin", state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  EXPECT_EQ(count_lines("Sending file: file.bin (0 bytes) to client"), 0);

  // Folders can be looked at but not read: the start message goes out, then the error.
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "inner");
  const std::string base = dir.path().filename().string();
  struct Folder {
    std::string path, announced;
  };
  const Folder folders[] = {
      {dir.path().string(), base},
      {dir.path().string() + "/", base},
      {(dir.path() / "inner" / "..").string(), ""},
  };
  for (const auto &f : folders) {
    auto folder = send_file(f.path, state);
    ASSERT_FALSE(folder) << f.path;
    EXPECT_EQ(folder.error().display(), "Is a directory (os error 21)");
    bool announced = false;
    for (auto &l : console())
      announced |=
          l.starts_with("Sending file: " + f.announced + " (") && l.ends_with(" bytes) to client");
    EXPECT_TRUE(announced) << f.path << "\n" << dump();
  }
  auto start = browser->eval("viewer.files.length");
  EXPECT_EQ(start, 0); // the start message went out, but no end message

  // A second offer replaces the session; the old channel then refuses to send.
  auto old_channel = file_channel();
  auto first_fingerprint = answer_fingerprint();
  join_relay();
  ASSERT_EQ(browser->eval("viewer.waitOpen()", 30s), true) << dump();
  auto second_fingerprint = answer_fingerprint();
  EXPECT_FALSE(first_fingerprint.empty());
  EXPECT_NE(first_fingerprint, second_fingerprint);
  ASSERT_TRUE(
      wait_until([&] { return count_lines("New File Transfer DataChannel opened!") == 2; }, 10s));
  // The viewer closes its old connection first, so the host may have ended that session already.
  EXPECT_EQ(count_lines("Aborting old video loop & closing previous PeerConnection...") +
                count_lines("Viewer disconnected"),
            1);
  EXPECT_NE(file_channel(), old_channel);
  AppState old_state;
  rt::block_on([&]() -> rt::Async<void> {
    auto slot = co_await old_state.file_channel->lock();
    *slot = old_channel;
  });
  test::TempDir files;
  auto path = files.path() / "late.bin";
  std::ofstream(path) << "x";
  auto closed = send_file(path.string(), old_state);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "DataChannel is not opened");
  EXPECT_TRUE(has_line("Sending file: late.bin (1 bytes) to client"));
  // The new session serves: a file reaches the new viewer.
  auto ok = send_file(path.string(), state);
  EXPECT_TRUE(ok) << ok.error().display();
}

TEST_F(HostEngine, IgnoresJunkSurvivesABadOfferAndEndsQuietlyWithTheRelay) {
  // A second client on the path plays a broken viewer; it stays until the host has read it all.
  auto client = rt::block_on([this]() -> rt::Async<std::optional<signaling::WebSocketClient>> {
    auto connected = co_await signaling::WebSocketClient::connect(url);
    if (!connected)
      co_return std::nullopt;
    std::vector<std::string> texts = {
        "not json",
        "[1,2]",
        R"({"type":"answer","sdp":"v=0"})",
        R"({"candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host"}})",
        R"({"type":"Offer","sdp":"v=0"})",
        R"({"type":"offer","sdp":"garbage"})",
    };
    for (auto &text : texts) {
      std::string copy = text;
      auto w = co_await connected->write_text(std::move(copy));
      if (!w)
        co_return std::nullopt;
    }
    co_return std::move(*connected);
  });
  ASSERT_TRUE(client);
  // The host reads its connection in order: the refusal of the offer sent last comes after all.
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto &l : console())
          if (l.starts_with("Failed to apply SDP offer: "))
            return true;
        return false;
      },
      10s))
      << dump();
  EXPECT_EQ(count_lines("Received new SDP Offer. Re-initializing WebRTC Context..."), 1);
  client.reset(); // its place on the path is the next viewer's
  EXPECT_EQ(count_lines("Received ICE Candidate"), 0);
  EXPECT_FALSE(engine.finished());

  // The next viewer is served.
  connect_viewer();
  EXPECT_EQ(count_lines("Received new SDP Offer. Re-initializing WebRTC Context..."), 2);
  EXPECT_EQ(count_lines("Aborting old video loop & closing previous PeerConnection..."), 0);
}

TEST_F(HostEngine, RelayRestartKeepsTheViewerAndServesTheNextWithinFiveSeconds) {
  connect_viewer();
  auto decoded = [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>(); };
  ASSERT_TRUE(wait_until([&] { return decoded() >= 5; }, 20s));

  unsigned short port = relay->port();
  relay->stop();
  // A relay that ends reads as a close without its handshake, or as a reset when it went with
  // bytes of ours unread; either is the relay lost.
  auto lost = [&] {
    for (auto &l : console())
      if (l.starts_with("Signaling connection lost (") && l.ends_with("); reconnecting in 1 s"))
        return true;
    return false;
  };
  ASSERT_TRUE(wait_until(lost, 10s)) << dump();
  // The viewer keeps its picture while the host is off the relay.
  int before = decoded();
  ASSERT_TRUE(wait_until([&] { return decoded() >= before + 10; }, 20s));
  EXPECT_EQ(capturers_released->load(), 0);
  EXPECT_FALSE(engine.finished());

  relay = std::make_unique<test::RelayProcess>(port);
  // How soon the host is back depends on how long the relay was down (its back-off); how soon
  // it serves the next viewer once back does not.
  ASSERT_TRUE(wait_until([&] { return count_lines("WebSocket connected!") == 2; }, 40s)) << dump();
  auto back = std::chrono::steady_clock::now();
  join_relay();
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto &item : browser->eval("viewer.received"))
          if (json::parse(item.get<std::string>()).contains("sdp"))
            return true;
        return false;
      },
      10s))
      << dump();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 5s);
  ASSERT_EQ(browser->eval("viewer.waitOpen()", 30s), true) << dump();
  EXPECT_EQ(capturers_made->load(), 2);
}

TEST(HostEngineStart, UnreachableRelayIsTriedAgainWithGrowingDelays) {
  std::vector<std::string> lines;
  std::mutex m;
  set_console_sink([&](std::string_view l) {
    std::lock_guard lock(m);
    lines.emplace_back(l);
  });
  auto snapshot = [&] {
    std::lock_guard lock(m);
    return lines;
  };
  auto slot = std::make_shared<FileChannelSlot>();
  // A closed port on loopback: nothing listens there.
  auto engine = rt::spawn(webrtc::host_engine_task("ws://127.0.0.1:9/ws/100000", slot));
  EXPECT_TRUE(wait_until([&] { return snapshot().size() >= 3; }, 20s));
  engine.abort();
  EXPECT_TRUE(wait_until([&] { return engine.finished(); }, 10s));
  set_console_sink({});
  auto got = snapshot();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{
                "Connecting to signaling server at ws://127.0.0.1:9/ws/100000",
                "Signaling connection lost (IO error: Connection refused); reconnecting in 1 s",
                "Signaling connection lost (IO error: Connection refused); reconnecting in 2 s"}));
}

TEST(HostEngineStart, ReconnectDelaysDoubleUpToThirtySeconds) {
  const std::pair<int, int> cases[] = {{1, 2}, {2, 4}, {4, 8}, {8, 16}, {16, 30}, {30, 30}};
  for (auto [now, next] : cases)
    EXPECT_EQ(webrtc::next_reconnect_delay(std::chrono::seconds(now)), std::chrono::seconds(next))
        << now;
}

TEST(HostEngineStart, UrlsThatCanNeverWorkEndTheEngine) {
  test::RelayProcess relay; // something listening, so "wss" gets as far as its TCP connection
  struct Case {
    std::string url, line;
  };
  const Case cases[] = {
      {"wss://" + relay.host() + "/ws/100001",
       "Host engine error: URL error: TLS support not compiled in"},
      {"http://" + relay.host() + "/ws/100001",
       "Host engine error: URL error: URL scheme not supported"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> lines;
    std::mutex m;
    set_console_sink([&](std::string_view l) {
      std::lock_guard lock(m);
      lines.emplace_back(l);
    });
    rt::block_on(webrtc::host_engine_task(c.url, std::make_shared<FileChannelSlot>()));
    set_console_sink({});
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Connecting to signaling server at " + c.url, c.line}));
  }
}

} // namespace

TEST(CandidateGate, HoldsCandidatesUntilTheAnswerIsQueuedThenLetsThemThrough) {
  qb::webrtc::CandidateGate gate;
  EXPECT_FALSE(gate.pass_or_hold("c1"));
  EXPECT_FALSE(gate.pass_or_hold("c2"));
  EXPECT_EQ(gate.release(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(gate.pass_or_hold("c3"));
  EXPECT_TRUE(gate.release().empty());
}
