// File transfer through the real stack: host engine, relay and a headless Chromium viewer in a
// private network namespace. 64 MiB host to viewer and viewer to host, and, as the anchor,
// Chromium to Chromium over the same path with the same 64 KiB chunks; `transfer [ROUNDS]`.
#define QB_NETNS_ENTER_BY_HAND
#include "bench_registry.hpp"
#include "core/console.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "support/chromium.hpp"
#include "support/netns.hpp"
#include "support/relay_process.hpp"
#include "support/test_bytes.hpp"
#include "webrtc/host_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 64 MiB is 67,108,864 bytes, and mb_per_s divides by 1e6, so a copy taking one second reports
// about 67.1 MB/s.
constexpr std::size_t TRANSFER_SIZE = 64u << 20;

// The engine gets this in place of real input. Every key and mouse call succeeds and does nothing,
// and the display size is fixed at 1920x1080.
class IdleSimulator final : public qb::InputSimulator {
public:
  qb::Result<> simulate_key(qb::Key, qb::Direction) override { return {}; }
  qb::Result<> simulate_mouse_button(qb::MouseButton, qb::Direction) override { return {}; }
  qb::Result<> simulate_mouse_move(std::int32_t, std::int32_t) override { return {}; }
  qb::Result<std::pair<std::int32_t, std::int32_t>> get_main_display_size() override {
    return std::pair{1920, 1080};
  }
};

// Polls f every 5 ms until it holds or the limit passes. It calls f once more after the deadline,
// so a condition that became true during the last sleep still counts as met.
template <class F> bool wait_until(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f())
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

double mb_per_s(std::size_t bytes, double seconds) { return bytes / 1e6 / seconds; }

// Milliseconds since the epoch. Round 1 subtracts this from the page's receivedAt and divides by
// 1000 to get seconds.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "min/median/max" of the figures.
std::string spread(std::vector<double> v, int decimals) {
  // v arrives as a copy, so sorting it leaves the caller's series in round order. The median is
  // v[size/2], which for an even count is the upper middle: {1, 2, 3, 4} gives 3.
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.*f/%.*f/%.*f", decimals, v.front(), decimals, v[v.size() / 2],
                decimals, v.back());
  return text;
}

int run_transfer(const std::vector<std::string> &args) {
  // Before any thread exists: the namespace applies to threads made afterwards.
  if (!qb::test::enter_private_network()) {
    std::fprintf(stderr, "transfer: needs root for a private network namespace\n");
    return 1;
  }
  // atoi gives 0 for text that is not a number, and max lifts that to 1, so "abc" runs one round
  // and no argument runs three.
  int rounds = args.empty() ? 3 : std::max(1, std::atoi(args[0].c_str()));
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> completions; // of "File transfer completed!"
  // Each console line is timestamped before taking the lock, so time spent waiting on m does not
  // end up in a completion time.
  qb::set_console_sink([&](std::string_view line) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m);
    lines.emplace_back(line);
    if (line == "File transfer completed!")
      completions.push_back(now);
  });
  auto completed_count = [&] {
    std::lock_guard lock(m);
    return completions.size();
  };
  auto completed_at = [&] {
    std::lock_guard lock(m);
    // Called only after completed_count has grown, so completions holds at least one entry.
    return completions.back();
  };
  auto has_line = [&](const std::string &l) {
    std::lock_guard lock(m);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };

  // The pid in the name keeps concurrent runs apart. The folder is removed at the end whether or
  // not a step threw.
  auto folder =
      std::filesystem::temp_directory_path() / ("qb-transfer-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "downloads");
  // The host saves files received from the viewer under this directory, which is why the upward
  // copy is read back from folder/downloads/up.bin.
  setenv("XDG_DOWNLOAD_DIR", (folder / "downloads").c_str(), 1);
  auto source = folder / "bench.bin";
  {
    std::vector<char> bytes(TRANSFER_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream(source, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Any exception below sets rc to 1. The sink reset and folder removal after the catch run either
  // way.
  int rc = 0;
  try {
    qb::test::RelayProcess relay(QB_RELAY_BINARY);
    std::string url = relay.url("271828");
    qb::AppState state;
    qb::webrtc::EngineParts parts;
    parts.input_simulator = []() -> qb::Result<std::unique_ptr<qb::InputSimulator>> {
      return std::make_unique<IdleSimulator>();
    };
    // The capturer factory always fails, so only the file channel carries data.
    parts.video.capturer = []() -> qb::Result<std::unique_ptr<qb::DesktopCapturer>> {
      return qb::fail("no display in this benchmark");
    };
    // The engine runs as a separate task. Its progress is seen only through the console lines
    // gathered above.
    auto engine = qb::rt::spawn(qb::webrtc::host_engine_task(url, state.file_channel, parts));
    if (!wait_until([&] { return has_line("WebSocket connected!"); }, 20s))
      throw std::runtime_error("engine did not connect");

    qb::test::Chromium browser("file://" QB_TEST_SUPPORT_DIR "/webrtc_viewer.html");
    wait_until([&] { return browser.eval("typeof window.viewer") == "object"; }, 20s);
    browser.eval("viewer.connect(" + json(url).dump() + ")");
    if (browser.eval("viewer.waitOpen()", 30s) != true)
      throw std::runtime_error("channels not open");
    if (!wait_until([&] { return has_line("New File Transfer DataChannel opened!"); }, 10s))
      throw std::runtime_error("file channel not routed");

    // Rounds in turn, each direction and the anchor once a round, so the machine's load falls on
    // all three alike. Every copy is checked against its source after its time is taken.
    const std::string source_hash = qb::test::sha256_hex(qb::test::read_file(source));
    // The page builds its upload with the same size and seed 3 given to prepareFile and sendFile,
    // so the host's saved copy must hash to this.
    const std::string up_hash = qb::test::sha256_hex(qb::test::make_bytes(TRANSFER_SIZE, 3));
    // The upload is built once, before the rounds, so generating it stays out of every
    // viewer-to-host time.
    browser.eval("viewer.prepareFile(" + std::to_string(TRANSFER_SIZE) + ", 3)", 60s);
    auto saved = folder / "downloads" / "up.bin";
    std::vector<double> downs, ups, anchors, ratios;
    for (int round = 0; round < rounds; ++round) {
      // Host to viewer: from the command's start until the viewer holds the end of the file, on
      // the wall clock that the page's Date.now() also reads.
      auto t0 = wall_ms();
      auto sent = qb::rt::block_on([&]() -> qb::rt::Async<qb::Result<json>> {
        auto r = co_await qb::send_file_to_client(source.string(), state);
        co_return r;
      });
      if (!sent)
        throw std::runtime_error(sent.error().display());
      // Each round adds one file to viewer.files, so round + 1 entries means this round's copy has
      // arrived.
      auto got = [&] { return browser.eval("viewer.files.length").get<int>() == round + 1; };
      if (!wait_until(got, 600s))
        throw std::runtime_error("viewer did not receive the file");
      json file = browser.eval("viewer.files[" + std::to_string(round) + "]");
      double down = (file["receivedAt"].get<double>() - t0) / 1000;
      if (file["size"] != TRANSFER_SIZE || file["sha256"] != source_hash)
        throw std::runtime_error("the viewer's copy differs from the host's file");

      // The page returns the anchor's duration in seconds, which mb_per_s takes directly.
      double anchor =
          browser.eval("anchorTransfer(" + std::to_string(TRANSFER_SIZE) + ")", 600s).get<double>();

      // Viewer to host: the page's sender, until the host has written the end.
      std::size_t done_before = completed_count();
      auto s0 = std::chrono::steady_clock::now();
      browser.eval("viewer.sendFile('up.bin', " + std::to_string(TRANSFER_SIZE) + ", 3)", 600s);
      if (!wait_until([&] { return completed_count() > done_before; }, 600s))
        throw std::runtime_error("host did not receive the file");
      // Both ends are steady-clock readings. The end is the time the completion line was emitted,
      // not the time the poll noticed it.
      double up = std::chrono::duration<double>(completed_at() - s0).count();
      if (qb::test::sha256_hex(qb::test::read_file(saved)) != up_hash)
        throw std::runtime_error("the host's copy differs from the viewer's file");
      // Removing the file makes the next round's hash check read a fresh copy.
      std::filesystem::remove(saved);

      downs.push_back(mb_per_s(TRANSFER_SIZE, down));
      ups.push_back(mb_per_s(TRANSFER_SIZE, up));
      anchors.push_back(mb_per_s(TRANSFER_SIZE, anchor));
      // The ratio is taken per round, so its spread is not the ratio of the rate spreads.
      ratios.push_back(downs.back() / anchors.back());
      std::fprintf(stderr, "round %d: host->viewer %.1f, viewer->host %.1f, anchor %.1f MB/s\n",
                   round + 1, downs.back(), ups.back(), anchors.back());
    }
    std::printf("transfer: host->viewer %s MB/s, viewer->host %s MB/s; Chromium anchor %s MB/s; "
                "host->viewer/anchor %s (min/median/max of %d rounds, %zu MiB each, copies "
                "identical)\n",
                spread(downs, 1).c_str(), spread(ups, 1).c_str(), spread(anchors, 1).c_str(),
                spread(ratios, 2).c_str(), rounds, TRANSFER_SIZE >> 20);
    // With the relay stopped, the engine task can finish. Whether it finished within 20 s is not
    // checked.
    relay.stop();
    wait_until([&] { return engine.finished(); }, 20s);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "transfer: %s\n", e.what());
    rc = 1;
  }
  // The sink captures m, lines and completions by reference, so it is cleared before they go out
  // of scope.
  qb::set_console_sink({});
  std::error_code ec;
  // This overload reports failure in ec instead of throwing, so cleanup cannot change rc.
  std::filesystem::remove_all(folder, ec);
  return rc;
}

// Registers run_transfer under the name "transfer".
QB_BENCH("transfer", run_transfer);

} // namespace
