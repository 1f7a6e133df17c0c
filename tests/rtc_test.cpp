// The WebRTC layer's negotiation, media and sessions against a real headless Chromium inside a
// private network namespace.
#include "support/rtc_viewer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;
using qb::test::encode_test_frames;
using qb::test::Host;
using qb::test::RtcWithChromium;
using qb::test::wait_until;

namespace {

const std::regex PLAYOUT_DELAY_EXTMAP(
    R"(a=extmap:(\d+) http://www\.webrtc\.org/experiments/rtp-hdrext/playout-delay\r?\n)");

TEST_F(RtcWithChromium, AnswersSendOnlyH264AndCarriesDataBothWays) {
  Host host;
  connect(host);
  EXPECT_NE(answer_sdp.find("a=sendonly"), std::string::npos) << answer_sdp;
  EXPECT_NE(answer_sdp.find("H264/90000"), std::string::npos) << answer_sdp;
  EXPECT_NE(answer_sdp.find("packetization-mode=1"), std::string::npos) << answer_sdp;
  EXPECT_EQ(answer_sdp.find("a=inactive"), std::string::npos) << answer_sdp;

  ASSERT_TRUE(wait_channels(host));
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> by_label;
  for (auto &ch : host.channels)
    by_label[ch->label()] = ch;
  ASSERT_TRUE(by_label.count("input-channel") && by_label.count("file-transfer"));
  EXPECT_EQ(by_label["input-channel"]->ready_state(), rtc::ReadyState::Open);
  EXPECT_NE(by_label["input-channel"]->id(), by_label["file-transfer"]->id());
  EXPECT_GE(by_label["input-channel"]->id(), 0);

  // Viewer to host: in order, one at a time, text and binary told apart.
  browser->eval("(() => { for (let i = 0; i < 50; i++) viewer.input.send('m' + i);"
                "viewer.file.send(new Uint8Array(65536)); viewer.file.send('end'); return 1; })()");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(host.m);
        return host.messages["input-channel"].size() == 50 &&
               host.messages["file-transfer"].size() == 2;
      },
      20s));
  {
    std::lock_guard lock(host.m);
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(host.messages["input-channel"][i], "t:m" + std::to_string(i));
    EXPECT_EQ(host.messages["file-transfer"][0], "b:65536");
    EXPECT_EQ(host.messages["file-transfer"][1], "t:end");
  }

  // Host to viewer.
  auto file = by_label["file-transfer"];
  auto sent = rt::block_on([file]() -> rt::Async<Result<>> {
    std::string start = R"({"type":"file-start","name":"a.bin","size":3,"mimeType":"x"})";
    auto r = co_await file->send_text(start);
    if (!r)
      co_return r;
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    r = co_await file->send_binary(bytes);
    if (!r)
      co_return r;
    std::string end = R"({"type":"file-end"})";
    r = co_await file->send_text(end);
    co_return r;
  });
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(
      wait_until([&] { return browser->eval("viewer.files.length").get<int>() == 1; }, 10s));
  auto got = browser->eval("viewer.files[0]");
  EXPECT_EQ(got["sizes"], json::array({3}));

  // Video: whole access units in, decoded frames out, with the playout delay the viewer offered
  // taken under the viewer's id.
  std::smatch offered;
  ASSERT_TRUE(std::regex_search(offer_sdp, offered, PLAYOUT_DELAY_EXTMAP)) << offer_sdp;
  EXPECT_NE(answer_sdp.find("a=extmap:" + offered[1].str() +
                            " http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"),
            std::string::npos)
      << answer_sdp;
  stream_test_frames(host);
  auto frames = encode_test_frames(1);
  auto track = host.track;

  // After close: the channels refuse to send and report nothing buffered.
  auto pc = host.pc;
  rt::block_on([pc]() -> rt::Async<void> {
    auto r = co_await pc->close();
    (void)r;
  });
  EXPECT_EQ(file->ready_state(), rtc::ReadyState::Closed);
  EXPECT_EQ(file->buffered_amount(), 0u);
  auto refused = rt::block_on([file]() -> rt::Async<Result<>> {
    std::string text = "x";
    auto r = co_await file->send_text(text);
    co_return r;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "DataChannel is not opened");
  // Samples after close are accepted and dropped.
  auto late = rt::block_on([track, frames]() -> rt::Async<Result<>> {
    auto data = std::make_shared<const std::vector<std::uint8_t>>(frames[0]);
    auto r = co_await track->write_sample(data, 33ms);
    co_return r;
  });
  EXPECT_TRUE(late);
}

TEST_F(RtcWithChromium, AViewerThatOffersNoPlayoutDelayGetsNoneAndStillThePicture) {
  Host host;
  host.edit_offer = [](std::string sdp) {
    return std::regex_replace(sdp, PLAYOUT_DELAY_EXTMAP, "");
  };
  connect(host);
  EXPECT_EQ(answer_sdp.find("playout-delay"), std::string::npos) << answer_sdp;
  stream_test_frames(host);
}

TEST_F(RtcWithChromium, APictureWrittenBeforeTheAnswerStillReachesTheViewer) {
  // A desktop that does not change gives one picture, written before any viewer negotiated.
  auto frames = encode_test_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  Host host;
  host.before_offer = [&host, frames]() -> rt::Async<void> {
    auto data = std::make_shared<const std::vector<std::uint8_t>>(frames[0]);
    auto track = host.track;
    auto w = co_await track->write_sample(data, 33ms);
    EXPECT_TRUE(w);
  };
  connect(host);
  ASSERT_TRUE(wait_until(
      [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>() >= 1; }, 10s))
      << browser->eval("viewer.inboundFrames()").dump();
}

TEST_F(RtcWithChromium, AViewerThatLeavesReleasesTheHandlers) {
  Host host;
  connect(host);
  ASSERT_TRUE(wait_channels(host));
  // What a message handler holds (the session's input simulator, for one) goes with the viewer.
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> held = token;
  auto channel = host.channels[0];
  channel->on_message([token](rtc::DataMessage) -> rt::Async<void> { co_return; });
  token.reset();
  EXPECT_FALSE(held.expired());
  browser->eval("viewer.pc.close(), 1");
  ASSERT_TRUE(wait_until([&] { return held.expired(); }, 10s));
  EXPECT_EQ(channel->ready_state(), rtc::ReadyState::Closed);
  auto refused = rt::block_on([channel]() -> rt::Async<Result<>> {
    std::string text = "late";
    auto r = co_await channel->send_text(text);
    co_return r;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "DataChannel is not opened");
}

std::size_t entries(const char *dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir))
    ++n;
  return n;
}

// Names of our threads, for a message that shows what stayed behind.
// What our descriptors are open on, for a message that shows what stayed behind.
std::string descriptor_targets() {
  std::map<std::string, int> targets;
  for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    ++targets[target.substr(0, target.find('['))];
  }
  std::string text;
  for (auto &[target, count] : targets)
    text += target + " x" + std::to_string(count) + ", ";
  return text;
}

std::string thread_names() {
  std::map<std::string, int> names;
  for (auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string text;
  for (auto &[name, count] : names)
    text += name + " x" + std::to_string(count) + ", ";
  return text;
}

TEST_F(RtcWithChromium, TwentySessionsInARowGiveBackTheirThreadsAndDescriptors) {
  auto frames = encode_test_frames(10);
  ASSERT_FALSE(frames.empty());
  // One whole session: negotiated, connected, some video, then closed by the host and let go.
  auto session = [&] {
    Host host;
    connect(host);
    if (HasFatalFailure())
      return;
    auto track = host.track;
    auto pc = host.pc;
    auto written = rt::block_on([track, pc, &frames]() -> rt::Async<Result<>> {
      for (auto &f : frames) {
        auto data = std::make_shared<const std::vector<std::uint8_t>>(f);
        auto r = co_await track->write_sample(data, 33ms);
        if (!r)
          co_return r;
      }
      auto closed = co_await pc->close();
      co_return closed;
    });
    ASSERT_TRUE(written);
    browser->eval("viewer.pc.close(), 1");
  };
  auto count = [] { return std::pair{entries("/proc/self/fd"), entries("/proc/self/task")}; };
  // What the first session leaves (lazily made pools, the run-time's threads) is the baseline.
  session();
  ASSERT_FALSE(HasFatalFailure());
  auto base = count();
  for (int i = 1; i < 20; ++i) {
    session();
    ASSERT_FALSE(HasFatalFailure()) << "session " << i + 1;
  }
  auto now = count();
  EXPECT_TRUE(wait_until(
      [&] {
        now = count();
        return now.first <= base.first && now.second <= base.second;
      },
      15s))
      << "fds " << base.first << " -> " << now.first << ", threads " << base.second << " -> "
      << now.second << ": " << thread_names() << "descriptors: " << descriptor_targets();
}

// The host stops as soon as the viewer's channels are open on the viewer's side: their opening
// messages reach the host's SCTP receiver as its pipeline is being taken down.
TEST_F(RtcWithChromium, AHostThatStopsAsTheChannelsOpenStopsCleanly) {
  for (int i = 0; i < 30; ++i) {
    Host host;
    connect(host);
    ASSERT_FALSE(HasFatalFailure()) << "session " << i + 1;
    auto pc = host.pc;
    rt::block_on([pc]() -> rt::Async<void> {
      auto r = co_await pc->close();
      (void)r;
    });
    browser->eval("viewer.pc.close(), 1");
  }
}

// Two connections alive at once, each with its own certificate: the viewer checks each handshake
// against the fingerprint of its own answer.
TEST_F(RtcWithChromium, TwoConnectionsAtOnceEachShakeHandsWithTheirOwnCertificate) {
  const std::regex fingerprint_line(R"(a=fingerprint:([^\r\n]+))");
  std::smatch found;
  Host first;
  connect(first);
  ASSERT_TRUE(wait_channels(first));
  ASSERT_TRUE(std::regex_search(answer_sdp, found, fingerprint_line)) << answer_sdp;
  const std::string first_fingerprint = found[1];
  Host second;
  connect(second); // the page's first connection stays open meanwhile
  ASSERT_TRUE(wait_channels(second));
  ASSERT_TRUE(std::regex_search(answer_sdp, found, fingerprint_line)) << answer_sdp;
  EXPECT_NE(found[1].str(), first_fingerprint);
  EXPECT_EQ(first.channels[0]->ready_state(), rtc::ReadyState::Open);
  for (auto *host : {&first, &second}) {
    auto pc = host->pc;
    rt::block_on([pc]() -> rt::Async<void> {
      auto r = co_await pc->close();
      (void)r;
    });
  }
}

} // namespace
