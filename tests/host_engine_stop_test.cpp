// How the host engine lets go: stopped by its owner, aborted, left by its viewer, refused an
// offer, or flooded beyond what it holds. Whatever the way, the session goes with it: its video
// task ends, its peer connection is closed, its input released and its file channel unpublished.
#include "support/engine_run.hpp"
#include "webrtc/engine_inbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRun;
using test::RelayViewer;
using test::wait_until;

namespace {

using test::GONE_LINE;
using test::offer_message;

const std::string STOPPED_LINE = "Sharing stopped";

std::shared_ptr<rtc::DataChannel> published(EngineRun &run) {
  return rt::block_on([&]() -> rt::Async<std::shared_ptr<rtc::DataChannel>> {
    auto slot = co_await run.file_channel->lock();
    co_return *slot;
  });
}

// One try at the relay's path, as a third party would make it: true when the relay took it.
bool relay_takes_another(const std::string &url) {
  auto client = rt::block_on(signaling::WebSocketClient::connect(url));
  return client.has_value();
}

TEST(EngineRelease, AStopEndsTheSessionLeavesTheRelayAndEndsTheEngine) {
  EngineRun run;
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  auto pc = run.serve(viewer, "first");
  ASSERT_NE(pc, nullptr);
  auto input = pc->open_data_channel("input-channel", 0);
  auto files = pc->open_data_channel("file-transfer", 1);
  ASSERT_NE(input, nullptr);
  ASSERT_NE(files, nullptr);
  ASSERT_TRUE(input->deliver(std::string(R"({"type":"keydown","key":"a"})")));
  ASSERT_EQ(published(run), files);
  ASSERT_TRUE(run.wait_video_tasks(1, 1));
  // Host and viewer hold the path's two places.
  EXPECT_FALSE(relay_takes_another(run.url));

  rt::block_on(run.engine.stop());
  EXPECT_TRUE(run.engine.task().finished());
  EXPECT_FALSE(run.engine.task().aborted());
  // All of it was over before the stop completed.
  EXPECT_TRUE(pc->closed());
  EXPECT_EQ(run.video_tasks_running(), 0);
  EXPECT_EQ(run.injected->dropped(), 1);
  EXPECT_EQ(published(run), nullptr);
  EXPECT_FALSE(input->deliver(std::string(R"({"type":"keydown","key":"b"})")));
  auto lines = run.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), STOPPED_LINE) << run.dump();
  EXPECT_EQ(run.count(STOPPED_LINE), 1);
  // The host's place on the path is free again.
  EXPECT_TRUE(wait_until([&] { return relay_takes_another(run.url); }, 10s));
  // A second stop finds it ended and says nothing more.
  rt::block_on(run.engine.stop());
  EXPECT_EQ(run.count(STOPPED_LINE), 1);
}

TEST(EngineRelease, ANewEngineOnTheSamePathServesTheNextViewer) {
  EngineRun run;
  auto viewer = std::make_unique<RelayViewer>(run.url);
  ASSERT_NE(run.serve(*viewer, "first"), nullptr);
  rt::block_on(run.engine.stop());
  viewer.reset();

  run.engine = webrtc::HostEngine::start(run.url, run.file_channel, run.parts);
  ASSERT_TRUE(run.wait_line("WebSocket connected!", 2)) << run.dump();
  viewer = std::make_unique<RelayViewer>(run.url);
  auto second = run.serve(*viewer, "second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->remote_sdp(), json::parse(offer_message("second"))["sdp"].get<std::string>());
  EXPECT_TRUE(run.wait_video_tasks(2, 1));
}

TEST(EngineRelease, AnAbortedEngineStillReleasesItsSession) {
  EngineRun run;
  RelayViewer viewer(run.url);
  auto pc = run.serve(viewer, "first");
  ASSERT_NE(pc, nullptr);
  ASSERT_NE(pc->open_data_channel("file-transfer", 1), nullptr);
  ASSERT_TRUE(run.wait_video_tasks(1, 1));

  run.engine.task().abort();
  ASSERT_TRUE(wait_until([&] { return run.engine.task().finished(); }, 10s));
  EXPECT_TRUE(wait_until([&] { return pc->closed(); }, 10s));
  EXPECT_TRUE(run.video->wait_for([&] { return run.video->capturers_alive == 0; }));
  EXPECT_TRUE(wait_until([&] { return run.injected->dropped() == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return published(run) == nullptr; }, 10s));
  EXPECT_EQ(run.count(STOPPED_LINE), 0);
  EXPECT_TRUE(wait_until([&] { return relay_takes_another(run.url); }, 10s));
}

TEST(EngineRelease, TheFileChannelGoesWithItsSession) {
  struct Case {
    const char *what;
    bool replaced; // by a newer offer; otherwise the viewer's connection is gone
  };
  for (auto c : {Case{"viewer gone", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.what);
    EngineRun run;
    RelayViewer viewer(run.url);
    auto first = run.serve(viewer, "first");
    ASSERT_NE(first, nullptr);
    auto files = first->open_data_channel("file-transfer", 1);
    ASSERT_EQ(published(run), files);
    if (c.replaced) {
      auto second = run.serve(viewer, "second");
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(published(run), nullptr);
      // The newer session's own channel is the one kept.
      auto newer = second->open_data_channel("file-transfer", 1);
      EXPECT_EQ(published(run), newer);
    } else {
      ASSERT_TRUE(first->report_gone());
      ASSERT_TRUE(run.wait_line(GONE_LINE)) << run.dump();
      EXPECT_EQ(published(run), nullptr);
    }
    EXPECT_EQ(run.injected->dropped(), 1);
  }
}

std::string padded(std::string message, std::size_t total) {
  auto value = json::parse(message);
  value["pad"] = std::string(total - message.size() - 10, 'x');
  return value.dump();
}

// More than the engine holds arrives while it is busy: what waits stays within its bound in
// bytes, and the newest offer is the one answered.
TEST(EngineRelease, AFloodBeyondTheBoundKeepsTheNewestOffer) {
  auto [open_tx, open_rx] = rt::make_queue<char>(2);
  auto gate = std::make_shared<rt::Receiver<char>>(std::move(open_rx));
  EngineRun run([gate](EngineRun &r) {
    r.parts.peer_connection = [&r, gate](rtc::Configuration configuration) {
      return create_when_opened(r.rtc, gate, std::move(configuration));
    };
  });
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.send(offer_message("held")));
  ASSERT_TRUE(run.wait_line(test::OFFER_LINE));

  constexpr std::size_t MESSAGE = 900 << 10; // under the relay's largest message
  constexpr int CANDIDATES = 48;             // 42 MiB: past the bound on their own
  constexpr int OFFERS = 24;
  const std::string candidate =
      padded(R"({"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 1 typ host"}})", MESSAGE);
  std::vector<std::string> flood(CANDIDATES, candidate);
  for (int i = 0; i < OFFERS; ++i)
    flood.push_back(padded(offer_message("flood " + std::to_string(i)), MESSAGE));
  flood.push_back(offer_message("newest"));
  // Paced by what the host has read: the relay gives up on a receiver more than 16 MiB behind,
  // and that is the relay's bound, not the host's.
  std::uint64_t sent = 1;
  for (auto &message : flood) {
    ASSERT_TRUE(viewer.send(message));
    ++sent;
    ASSERT_TRUE(wait_until([&] { return run.engine.stats().messages_read + 8 >= sent; }, 10s));
  }
  ASSERT_TRUE(wait_until([&] { return run.engine.stats().messages_read == sent; }, 10s))
      << run.engine.stats().messages_read << "\n"
      << run.dump();

  auto stats = run.engine.stats();
  EXPECT_LE(stats.peak_queued_bytes, webrtc::ENGINE_INBOX_BYTES);
  EXPECT_GT(stats.peak_queued_bytes, webrtc::ENGINE_INBOX_BYTES - 2 * MESSAGE);
  EXPECT_EQ(stats.offers_dropped, static_cast<std::uint64_t>(OFFERS));
  EXPECT_EQ(stats.messages_dropped, static_cast<std::uint64_t>(CANDIDATES + OFFERS));
  EXPECT_LT(stats.queued_bytes, 2 * MESSAGE); // only the newest offer waits

  ASSERT_TRUE(open_tx.try_send(0));
  ASSERT_TRUE(open_tx.try_send(0));
  ASSERT_TRUE(viewer.wait_heard(2)) << run.dump();
  ASSERT_EQ(run.rtc.made(), 2);
  EXPECT_EQ(run.rtc.pc(2)->remote_sdp(),
            json::parse(offer_message("newest"))["sdp"].get<std::string>());
  EXPECT_EQ(run.count(test::OFFER_LINE), 2);
}

} // namespace
