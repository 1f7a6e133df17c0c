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

// Forwards to the real channel and notes the largest buffered amount seen after a chunk went in.
class WatchedChannel final : public rtc::DataChannel {
public:
  explicit WatchedChannel(std::shared_ptr<rtc::DataChannel> inner) : inner_(std::move(inner)) {}
  std::string label() const override { return inner_->label(); }
  int id() const override { return inner_->id(); }
  rtc::ReadyState ready_state() const override { return inner_->ready_state(); }
  std::uint64_t buffered_amount() const override { return inner_->buffered_amount(); }
  rt::Async<Result<>> send_text(std::string text) override {
    auto r = co_await inner_->send_text(std::move(text));
    co_return r;
  }
  rt::Async<Result<>> send_binary(std::vector<std::uint8_t> bytes) override {
    auto r = co_await inner_->send_binary(std::move(bytes));
    std::uint64_t now = inner_->buffered_amount();
    std::uint64_t seen = max_buffered.load();
    while (now > seen && !max_buffered.compare_exchange_weak(seen, now)) {
    }
    co_return r;
  }
  void on_message(MessageHandler handler) override { inner_->on_message(std::move(handler)); }
  std::atomic<std::uint64_t> max_buffered{0};

private:
  std::shared_ptr<rtc::DataChannel> inner_;
};

// Records through a RecordingInputSimulator and counts its own release, which is when the real
// simulator lets go of the keys it holds.
class CountedSimulator final : public InputSimulator {
public:
  CountedSimulator(std::unique_ptr<InputSimulator> inner,
                   std::shared_ptr<std::atomic<int>> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  ~CountedSimulator() override { ++*released_; }
  Result<> simulate_key(Key key, Direction d) override { return inner_->simulate_key(key, d); }
  Result<> simulate_mouse_button(MouseButton b, Direction d) override {
    return inner_->simulate_mouse_button(b, d);
  }
  Result<> simulate_mouse_move(std::int32_t x, std::int32_t y) override {
    return inner_->simulate_mouse_move(x, y);
  }
  Result<std::pair<std::int32_t, std::int32_t>> get_main_display_size() override {
    return inner_->get_main_display_size();
  }

private:
  std::unique_ptr<InputSimulator> inner_;
  std::shared_ptr<std::atomic<int>> released_;
};

class HostEngine : public test::EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped())
      return;
    webrtc::EngineParts parts;
    parts.input_simulator = [log = injected,
                             released =
                                 simulators_released]() -> Result<std::unique_ptr<InputSimulator>> {
      return std::make_unique<CountedSimulator>(
          std::make_unique<test::RecordingInputSimulator>(
              log, std::pair<std::int32_t, std::int32_t>{1920, 1080}),
          released);
    };
    parts.video.capturer = [made = capturers_made,
                            released =
                                capturers_released]() -> Result<std::unique_ptr<DesktopCapturer>> {
      ++*made;
      return std::make_unique<test::MovingPicture>(released);
    };
    start_engine("424242", std::move(parts));
    if (HasFatalFailure())
      return;
    browser = std::make_unique<test::Chromium>("file://" QB_TEST_SUPPORT_DIR "/webrtc_viewer.html");
    ASSERT_TRUE(wait_until([&] { return browser->eval("typeof window.viewer") == "object"; }, 20s));
  }
  void TearDown() override {
    browser.reset();
    EngineFixture::TearDown();
  }

  // The viewer's socket on the relay: the slot of a client that just left frees only once the
  // relay has seen it go (until then it refuses a third connection on the path).
  void join_relay() {
    ASSERT_TRUE(wait_until(
        [&] {
          return browser->eval("viewer.connect(" + json(url).dump() +
                               ").then(() => true, () => false)") == true;
        },
        10s))
        << dump();
  }

  void connect_viewer() {
    join_relay();
    ASSERT_EQ(browser->eval("viewer.waitOpen()", 30s), true)
        << browser->eval("viewer.state()").dump() << dump();
    // The host publishes the file channel once its routing job has run.
    ASSERT_TRUE(wait_until([&] { return has_line("New File Transfer DataChannel opened!"); }, 10s));
  }

  std::shared_ptr<rtc::DataChannel> file_channel() {
    return rt::block_on([this]() -> rt::Async<std::shared_ptr<rtc::DataChannel>> {
      auto slot = co_await state.file_channel->lock();
      co_return *slot;
    });
  }

  Result<json> send_file(const std::string &path, AppState &app) {
    return rt::block_on([path, &app]() -> rt::Async<Result<json>> {
      auto r = co_await send_file_to_client(path, app);
      co_return r;
    });
  }

  // The DTLS fingerprint line of the host's answer to the viewer's current connection.
  std::string answer_fingerprint() {
    for (auto &item : browser->eval("viewer.received")) {
      auto value = json::parse(item.get<std::string>());
      if (!value.contains("sdp"))
        continue;
      auto sdp = value["sdp"].get<std::string>();
      auto at = sdp.find("a=fingerprint:");
      if (at != std::string::npos)
        return sdp.substr(at, sdp.find("\r\n", at) - at);
    }
    return {};
  }

  std::shared_ptr<test::InjectionLog> injected = std::make_shared<test::InjectionLog>();
  std::shared_ptr<std::atomic<int>> simulators_released = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> capturers_made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> capturers_released = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<test::Chromium> browser;
};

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
  // A second client on the path plays a broken viewer.
  auto sent = rt::block_on([this]() -> rt::Async<bool> {
    auto client = co_await signaling::WebSocketClient::connect(url);
    if (!client)
      co_return false;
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
      auto w = co_await client->write_text(std::move(copy));
      if (!w)
        co_return false;
    }
    co_await rt::sleep_for(3s);
    co_return true;
  });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_until(
      [&] { return count_lines("Received new SDP Offer. Re-initializing WebRTC Context...") == 1; },
      10s));
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto &l : console())
          if (l.starts_with("Failed to apply SDP offer: "))
            return true;
        return false;
      },
      10s))
      << dump();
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
  const std::string lost = "Signaling connection lost (closed by the server without a closing "
                           "handshake); reconnecting in 1 s";
  ASSERT_TRUE(wait_until([&] { return has_line(lost); }, 10s)) << dump();
  // The viewer keeps its picture while the host is off the relay.
  int before = decoded();
  ASSERT_TRUE(wait_until([&] { return decoded() >= before + 10; }, 20s));
  EXPECT_EQ(capturers_released->load(), 0);
  EXPECT_FALSE(engine.finished());

  relay = std::make_unique<test::RelayProcess>(port);
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return count_lines("WebSocket connected!") == 2; }, 10s)) << dump();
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
    bool may_be_dropped; // more than the relay and the sockets can buffer at once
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
    const int before = count_lines("Received ICE Candidate");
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
      EXPECT_TRUE(wait_until(
          [&] { return count_lines("Received ICE Candidate") - before >= flood || lost(); }, 60s));
    }
    if (!c.may_be_dropped) {
      EXPECT_EQ(count_lines("Received ICE Candidate") - before, flood);
      EXPECT_FALSE(lost()) << dump();
    } else if (lost()) {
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
