// File transfer through the real stack: host engine, relay and a headless Chromium viewer in a
// private network namespace. 64 MiB host to viewer and viewer to host, and, as the anchor,
// Chromium to Chromium over the same path with the same 64 KiB chunks.
#define QB_NETNS_ENTER_BY_HAND
#include "bench_registry.hpp"
#include "core/console.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "support/chromium.hpp"
#include "support/netns.hpp"
#include "support/relay_process.hpp"
#include "webrtc/host_engine.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t TRANSFER_SIZE = 64u << 20;

class IdleSimulator final : public qb::InputSimulator {
public:
  qb::Result<> simulate_key(qb::Key, qb::Direction) override { return {}; }
  qb::Result<> simulate_mouse_button(qb::MouseButton, qb::Direction) override { return {}; }
  qb::Result<> simulate_mouse_move(std::int32_t, std::int32_t) override { return {}; }
  qb::Result<std::pair<std::int32_t, std::int32_t>> get_main_display_size() override {
    return std::pair{1920, 1080};
  }
};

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

int run_transfer(const std::vector<std::string> &) {
  // Before any thread exists: the namespace applies to threads made afterwards.
  if (!qb::test::enter_private_network()) {
    std::fprintf(stderr, "transfer: needs root for a private network namespace\n");
    return 1;
  }
  std::mutex m;
  std::vector<std::string> lines;
  qb::set_console_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  auto has_line = [&](const std::string &l) {
    std::lock_guard lock(m);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };

  auto folder =
      std::filesystem::temp_directory_path() / ("qb-transfer-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "downloads");
  setenv("XDG_DOWNLOAD_DIR", (folder / "downloads").c_str(), 1);
  auto source = folder / "bench.bin";
  {
    std::vector<char> bytes(TRANSFER_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream(source, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  int rc = 0;
  try {
    qb::test::RelayProcess relay(QB_RELAY_BINARY);
    std::string url = relay.url("271828");
    qb::AppState state;
    qb::webrtc::EngineParts parts;
    parts.input_simulator = []() -> qb::Result<std::unique_ptr<qb::InputSimulator>> {
      return std::make_unique<IdleSimulator>();
    };
    parts.video.capturer = []() -> qb::Result<std::unique_ptr<qb::DesktopCapturer>> {
      return qb::fail("no display in this benchmark");
    };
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

    browser.eval("viewer.hashFiles = false");
    // Host to viewer: from the command's start until the viewer holds the whole file.
    auto t0 = std::chrono::steady_clock::now();
    auto sent = qb::rt::block_on([&]() -> qb::rt::Async<qb::Result<json>> {
      auto r = co_await qb::send_file_to_client(source.string(), state);
      co_return r;
    });
    if (!sent)
      throw std::runtime_error(sent.error().display());
    if (!wait_until([&] { return browser.eval("viewer.files.length").get<int>() == 1; }, 600s))
      throw std::runtime_error("viewer did not receive the file");
    double down = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Viewer to host: the page's sender, until the host has written the end.
    browser.eval("viewer.prepareFile(" + std::to_string(TRANSFER_SIZE) + ", 3)", 60s);
    t0 = std::chrono::steady_clock::now();
    browser.eval("viewer.sendFile('up.bin', " + std::to_string(TRANSFER_SIZE) + ", 3)", 600s);
    if (!wait_until([&] { return has_line("File transfer completed!"); }, 600s))
      throw std::runtime_error("host did not receive the file");
    double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    double anchor =
        browser.eval("anchorTransfer(" + std::to_string(TRANSFER_SIZE) + ")", 600s).get<double>();

    std::printf("transfer: host->viewer %.1f MB/s, viewer->host %.1f MB/s\n",
                mb_per_s(TRANSFER_SIZE, down), mb_per_s(TRANSFER_SIZE, up));
    std::printf("transfer-anchor: %.1f MB/s\n", mb_per_s(TRANSFER_SIZE, anchor));
    relay.stop();
    wait_until([&] { return engine.finished(); }, 20s);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "transfer: %s\n", e.what());
    rc = 1;
  }
  qb::set_console_sink({});
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return rc;
}

QB_BENCH("transfer", run_transfer);

} // namespace
