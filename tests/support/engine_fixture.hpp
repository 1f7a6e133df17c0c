#pragma once
// The host engine on a relay of its own, its console lines kept and its Downloads folder a
// temporary one: the ground of the tests that put a real viewer in front of the host.
#include "core/console.hpp"
#include "lib/app_state.hpp"
#include "support/netns.hpp"
#include "support/relay_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "webrtc/host_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qb::test {

class EngineFixture : public ::testing::Test {
protected:
  // A fixture's own SetUp calls this first and returns when IsSkipped(), then starts the engine.
  void SetUp() override {
    if (!in_private_network)
      GTEST_SKIP() << "needs root for a private network namespace";
    downloads = std::make_unique<TempDir>();
    setenv("XDG_DOWNLOAD_DIR", downloads->path().c_str(), 1);
    set_console_sink([this](std::string_view line) { keep_line(line); });
    relay = std::make_unique<RelayProcess>();
  }
  void TearDown() override {
    if (relay)
      relay->stop();
    if (engine) {
      engine.abort();
      wait_until([&] { return engine.finished(); }, std::chrono::seconds(10));
    }
    set_console_sink({});
  }

  // Starts the engine on the relay's path `room` and waits until it has reached the relay.
  void start_engine(const std::string &room, webrtc::EngineParts parts = {}) {
    url = relay->url(room);
    engine = rt::spawn(webrtc::host_engine_task(url, state.file_channel, std::move(parts)));
    ASSERT_TRUE(
        wait_until([&] { return has_line("WebSocket connected!"); }, std::chrono::seconds(20)))
        << dump();
  }

  // What the console sink does with a line; a test with a sink of its own passes its lines on.
  void keep_line(std::string_view line) {
    std::lock_guard lock(m_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> console() {
    std::lock_guard lock(m_);
    return lines_;
  }
  bool has_line(const std::string &line) { return count_lines(line) > 0; }
  int count_lines(const std::string &line) {
    auto all = console();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  std::string dump() {
    std::string out;
    for (auto &l : console())
      out += "  " + l + "\n";
    return out;
  }

  std::unique_ptr<TempDir> downloads;
  std::unique_ptr<RelayProcess> relay;
  std::string url;
  AppState state;
  rt::TaskHandle engine;

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

} // namespace qb::test
