#pragma once
// The host engine end to end: a real relay, a real headless Chromium viewer, real files, inside a
// private network namespace. Input goes to a recording simulator; video comes from a moving test
// picture through the real encoder. The fixture of host_engine_test and host_engine_burst_test.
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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace qb::test::real_engine {

using namespace std::chrono_literals;
using nlohmann::json;
using qb::test::wait_until;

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

} // namespace qb::test::real_engine
