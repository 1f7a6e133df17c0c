// The host engine with a viewer built on a second WebRTC stack (aiortc, in Python): the real relay,
// the real X11 capturer, encoder and XTest input on a private Xvfb, the real Downloads folder, all
// inside a private network namespace. The viewer is driven line by line over its standard input
// (tests/support/aiortc_viewer.py); the host's screen is drawn, and its pointer read, by the X
// probe.
#include "core/console.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "support/child_process.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bytes.hpp"
#include "support/wait_until.hpp"
#include "support/xvfb.hpp"
#include "webrtc/host_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;
using qb::test::make_bytes;
using qb::test::read_file;
using qb::test::sha256_hex;
using qb::test::wait_until;

namespace {

// The X probe's "pattern": 4 columns x 2 rows over the 1920x1080 screen.
constexpr std::uint32_t GRID[8] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                   0x00ffff, 0xff00ff, 0xffffff, 0x000000};

struct GridPoint {
  int x, y;
  std::uint32_t colour;
};

// Each cell's centre and a point 24 px inside two of its corners.
std::vector<GridPoint> grid_points() {
  std::vector<GridPoint> points;
  const int cw = 1920 / 4, ch = 1080 / 2;
  for (int i = 0; i < 8; ++i) {
    int cx = (i % 4) * cw, cy = (i / 4) * ch;
    points.push_back({cx + cw / 2, cy + ch / 2, GRID[i]});
    points.push_back({cx + 24, cy + 24, GRID[i]});
    points.push_back({cx + cw - 24, cy + ch - 24, GRID[i]});
  }
  return points;
}

// The host's real capturer, counted: how many are alive tells whether a video task still runs.
class CountedCapturer final : public DesktopCapturer {
public:
  CountedCapturer(std::unique_ptr<DesktopCapturer> inner, std::shared_ptr<std::atomic<int>> alive)
      : inner_(std::move(inner)), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~CountedCapturer() override { --*alive_; }
  std::uint32_t width() const override { return inner_->width(); }
  std::uint32_t height() const override { return inner_->height(); }
  Result<std::vector<std::uint8_t>> capture_frame() override { return inner_->capture_frame(); }
  Result<CapturedView> capture_view() override { return inner_->capture_view(); }

private:
  std::unique_ptr<DesktopCapturer> inner_;
  std::shared_ptr<std::atomic<int>> alive_;
};

// The aiortc viewer process: one JSON command per line in, one JSON answer per line out.
class Viewer {
public:
  explicit Viewer(const std::string &url)
      : process_({QB_SYSTEM_PYTHON, QB_TEST_SUPPORT_DIR "/aiortc_viewer.py", url}) {
    auto first = process_.read_line(30s);
    if (!first)
      return;
    auto hello = json::parse(*first);
    started_ = hello.value("started", false);
    pid_ = hello.value("pid", -1);
  }
  ~Viewer() { resume(); }
  bool started() const { return started_; }
  // Stops the viewer dead: no packets, no close.
  bool freeze() { return pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
  void resume() {
    if (pid_ > 0)
      kill(pid_, SIGCONT);
  }
  json ask(const json &command, std::chrono::milliseconds limit = 30s) {
    if (!process_.write_line(command.dump()))
      return json{{"error", "viewer is gone"}};
    auto line = process_.read_line(limit);
    if (!line)
      return json{{"error", "no answer from the viewer"}};
    return json::parse(*line);
  }
  json state() { return ask({{"cmd", "state"}}); }
  void quit() {
    resume();
    process_.write_line(json{{"cmd", "quit"}}.dump());
    process_.stop(5s);
  }

private:
  test::ChildProcess process_;
  bool started_ = false;
  pid_t pid_ = -1;
};

class AiortcViewer : public test::EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped())
      return;
    display = std::make_unique<test::Xvfb>();
    webrtc::EngineParts parts;
    parts.video.capturer = [alive = capturers_alive]() -> Result<std::unique_ptr<DesktopCapturer>> {
      auto real = create_desktop_capturer();
      if (!real)
        return std::unexpected(real.error());
      return std::make_unique<CountedCapturer>(std::move(*real), alive);
    };
    start_engine("515151", std::move(parts));
  }
  void TearDown() override {
    if (viewer)
      viewer->quit();
    EngineFixture::TearDown();
    if (probe)
      probe->stop(0ms); // it draws until told to stop
  }

  // Draws the grid on the host's screen, again every `repaint_ms` when given.
  void draw_grid(std::optional<int> repaint_ms) {
    std::vector<std::string> argv = {QB_XPROBE_BINARY, "pattern"};
    if (repaint_ms)
      argv.push_back(std::to_string(*repaint_ms));
    probe = std::make_unique<test::ChildProcess>(argv);
    auto ready = probe->read_line(15s);
    ASSERT_TRUE(ready && *ready == "ready") << "the X probe did not draw";
  }

  void connect_viewer() {
    viewer = std::make_unique<Viewer>(url);
    ASSERT_TRUE(viewer->started());
    ASSERT_TRUE(wait_until(
        [&] {
          auto s = viewer->state();
          return s.value("connection", "") == "connected" && s.value("input", "") == "open" &&
                 s.value("file", "") == "open";
        },
        30s))
        << viewer->state().dump() << "\n"
        << dump();
    ASSERT_TRUE(wait_until([&] { return has_line("New File Transfer DataChannel opened!"); }, 10s));
  }

  // Waits until the viewer's last decoded frame shows the grid; gives the last mismatch if not.
  std::string wait_for_grid(std::chrono::milliseconds limit) {
    auto points = grid_points();
    json at = json::array();
    for (auto &p : points)
      at.push_back({p.x, p.y});
    std::string last = "no picture";
    bool ok = wait_until(
        [&] {
          auto got = viewer->ask({{"cmd", "sample"}, {"points", at}});
          if (got.value("width", 0) != 1920 || got.value("height", 0) != 1080) {
            last = "picture is " + got.dump();
            return false;
          }
          for (std::size_t i = 0; i < points.size(); ++i) {
            auto c = got["colours"][i];
            std::uint32_t want = points[i].colour;
            int w[3] = {int(want >> 16) & 255, int(want >> 8) & 255, int(want) & 255};
            for (int k = 0; k < 3; ++k)
              if (std::abs(c[k].get<int>() - w[k]) > 48) {
                last = "at " + std::to_string(points[i].x) + "," + std::to_string(points[i].y) +
                       " got " + c.dump() + " after " + std::to_string(got["frames"].get<int>()) +
                       " frames";
                return false;
              }
          }
          return true;
        },
        limit);
    return ok ? std::string() : last;
  }

  std::string pointer() {
    std::string command = std::string(QB_XPROBE_BINARY) + " pointer";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
      return {};
    char buf[64] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  int count_matching(const std::regex &pattern) {
    auto all = console();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string &l) {
      return std::regex_match(l, pattern);
    }));
  }

  std::unique_ptr<test::Xvfb> display;
  std::unique_ptr<test::ChildProcess> probe;
  std::unique_ptr<Viewer> viewer;
  std::shared_ptr<std::atomic<int>> capturers_alive = std::make_shared<std::atomic<int>>(0);
};

TEST_F(AiortcViewer, IsAnsweredAndServedPictureInputAndFiles) {
  // The screen keeps being drawn: aiortc hands a frame over only once the next one arrives.
  draw_grid(100);
  connect_viewer();

  // The offer was answered once, and not refused.
  auto s = viewer->state();
  EXPECT_EQ(s["answers"], 1);
  EXPECT_EQ(s["ice"], "completed");
  EXPECT_EQ(s["dtls"], "connected");
  EXPECT_EQ(s["candidate_errors"], json::array());
  EXPECT_EQ(count_matching(std::regex("Failed to apply SDP offer.*")), 0) << dump();
  EXPECT_EQ(count_matching(std::regex(R"(New DataChannel input-channel \d+)")), 1) << dump();
  EXPECT_EQ(count_matching(std::regex(R"(New DataChannel file-transfer \d+)")), 1) << dump();

  // The host's screen, decoded.
  auto mismatch = wait_for_grid(30s);
  EXPECT_EQ(mismatch, "") << viewer->state().dump();

  // Moves land where the viewer points, in the host's screen coordinates.
  struct Move {
    double x, y;
    std::string expected;
  };
  const Move moves[] = {{0.25, 0.75, "480 810"}, {0.5, 0.5, "960 540"}, {0.125, 0.125, "240 135"}};
  for (const auto &move : moves) {
    auto sent = viewer->ask(
        {{"cmd", "input"}, {"events", {{{"type", "mousemove"}, {"x", move.x}, {"y", move.y}}}}});
    EXPECT_EQ(sent["sent"], 1) << sent.dump();
    EXPECT_TRUE(wait_until([&] { return pointer() == move.expected; }, 10s))
        << move.x << "," << move.y << ": pointer at " << pointer();
  }

  // Viewer to host, into the Downloads folder.
  auto up = viewer->ask(
      {{"cmd", "send_file"}, {"name", "from-aiortc.bin"}, {"size", 300001}, {"seed", 7}}, 60s);
  ASSERT_TRUE(up.contains("sha256")) << up.dump();
  EXPECT_EQ(up["sha256"], sha256_hex(make_bytes(300001, 7)));
  auto saved = downloads->path() / "from-aiortc.bin";
  ASSERT_TRUE(wait_until([&] { return has_line("File transfer completed!"); }, 30s)) << dump();
  EXPECT_TRUE(wait_until([&] { return sha256_hex(read_file(saved)) == up["sha256"]; }, 10s));

  // Host to viewer, as the host's "send file" command sends it.
  test::TempDir files;
  auto bytes = make_bytes((1u << 20) + 3, 11);
  auto path = files.path() / "to-aiortc.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto sent = rt::block_on([&]() -> rt::Async<Result<json>> {
    auto r = co_await send_file_to_client(path.string(), state);
    co_return r;
  });
  ASSERT_TRUE(sent) << sent.error().display();
  json got;
  ASSERT_TRUE(wait_until(
      [&] {
        got = viewer->ask({{"cmd", "files"}})["files"];
        return got.size() == 1;
      },
      60s))
      << got.dump();
  EXPECT_EQ(got[0]["start"], R"({"mimeType":"application/octet-stream","name":"to-aiortc.bin",)"
                             R"("size":1048579,"type":"file-start"})");
  EXPECT_EQ(got[0]["end"], R"({"type":"file-end"})");
  EXPECT_EQ(got[0]["size"], bytes.size());
  EXPECT_EQ(got[0]["sha256"], sha256_hex(bytes));
}

// A screen that does not change after the viewer joined must still reach it. This needs the host
// to repeat its picture or answer the viewer's key-frame requests, since aiortc shows a frame only
// when the next one comes.
TEST_F(AiortcViewer, StillScreenReachesTheViewer) {
  draw_grid(std::nullopt);
  connect_viewer();
  auto mismatch = wait_for_grid(20s);
  EXPECT_EQ(mismatch, "") << viewer->state().dump();
}

// A viewer whose link goes dead without a close (frozen: no packets, no goodbye) is let go once
// the link has been silent for the grace period, and the host stops capturing for it.
TEST_F(AiortcViewer, ViewerGoneSilentIsLetGo) {
  draw_grid(100);
  connect_viewer();
  ASSERT_EQ(wait_for_grid(30s), "") << viewer->state().dump();
  ASSERT_EQ(capturers_alive->load(), 1);
  ASSERT_FALSE(has_line("Viewer disconnected")) << dump();

  ASSERT_TRUE(viewer->freeze());
  auto frozen = std::chrono::steady_clock::now();
  // libnice alone would hold on to a dead pair for ever; well within that, but not at once. The
  // host's clock starts at the viewer's last packet, which on a loaded machine (aiortc decodes in
  // Python) can come seconds before the freeze, so only half the grace is certain.
  ASSERT_TRUE(wait_until([&] { return has_line("Viewer disconnected"); }, 40s)) << dump();
  auto after = std::chrono::steady_clock::now() - frozen;
  EXPECT_GE(after, rtc::PeerConnection::ICE_DISCONNECTED_GRACE / 2);
  EXPECT_TRUE(wait_until([&] { return capturers_alive->load() == 0; }, 10s))
      << "the video task still captures";
  viewer->resume();
}

} // namespace
