// How the video recovers from lost packets: retransmissions for a Chromium viewer's negative
// acknowledgements behind a lossy link, the plain stream for a viewer that offers no rtx, and one
// key frame for a burst of key-frame requests. The host is the real WebRTC layer with the real
// video loop and encoder, inside a private network namespace.
#include "rtc/key_frame_throttle.hpp"
#include "rtc/peer_connection.hpp"
#include "support/chromium.hpp"
#include "support/moving_picture.hpp"
#include "support/netns.hpp"
#include "support/wait_until.hpp"
#include "webrtc/video_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;
using qb::test::wait_until;

namespace {

TEST(KeyFrameThrottle, GrantsOneRequestPerHold) {
  struct Case {
    const char *name;
    std::vector<int> at_ms; // request times
    std::vector<bool> granted;
  };
  const Case cases[] = {
      {"a lone request", {0}, {true}},
      {"a burst", {0, 1, 5, 40, 120, 199}, {true, false, false, false, false, false}},
      {"the hold ends", {0, 199, 200, 201}, {true, false, true, false}},
      {"requests further apart", {0, 250, 500, 1000}, {true, true, true, true}},
      {"a burst after a pause", {0, 300, 310, 350, 600}, {true, true, false, false, true}},
  };
  for (const auto &c : cases) {
    rtc::KeyFrameThrottle throttle;
    const auto start = rtc::KeyFrameThrottle::Clock::now();
    std::vector<bool> got;
    for (int ms : c.at_ms)
      got.push_back(throttle.grant(start + std::chrono::milliseconds(ms)));
    EXPECT_EQ(got, c.granted) << c.name;
  }
}

// When the video loop asked the encoder for a key frame.
struct KeyFrameLog {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::vector<Clock::time_point> asked;
  int between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(m);
    return int(
        std::count_if(asked.begin(), asked.end(), [&](auto t) { return t >= from && t <= to; }));
  }
};

// The real encoder, noting the key frames the video loop asks of it.
class CountingKeyFrames final : public H264Encoder {
public:
  CountingKeyFrames(std::unique_ptr<H264Encoder> inner, std::shared_ptr<KeyFrameLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12,
                                           std::int64_t timestamp) override {
    return inner_->encode(nv12, timestamp);
  }
  void request_key_frame() override {
    {
      std::lock_guard lock(log_->m);
      log_->asked.push_back(KeyFrameLog::Clock::now());
    }
    inner_->request_key_frame();
  }
  void next_frame_is_repeat() override { inner_->next_frame_is_repeat(); }
  void next_frame_changed_rows(std::uint32_t top, std::uint32_t bottom) override {
    inner_->next_frame_changed_rows(top, bottom);
  }

private:
  std::unique_ptr<H264Encoder> inner_;
  std::shared_ptr<KeyFrameLog> log_;
};

// The viewer's receive counters of the video, and the sender reports it has had.
const char *const VIDEO_STATS = R"((async () => {
  const out = {decoded: 0, keyDecoded: 0, nacks: 0, plis: 0, firs: 0, retransmitted: 0,
               packets: 0, lost: 0, senderReports: 0};
  (await viewer.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.decoded = s.framesDecoded || 0;
      out.keyDecoded = s.keyFramesDecoded || 0;
      out.nacks = s.nackCount || 0;
      out.plis = s.pliCount || 0;
      out.firs = s.firCount || 0;
      out.retransmitted = s.retransmittedPacketsReceived || 0;
      out.packets = s.packetsReceived || 0;
      out.lost = s.packetsLost || 0;
    } else if (s.type === 'remote-outbound-rtp' && s.kind === 'video') {
      out.senderReports = s.reportsSent || 0;
    }
  });
  return out;
})())";

// A receive transform that passes every frame on and, on a message with a count, asks the host
// for a key frame that many times, 12 ms apart, as a viewer that lost its picture asks again and
// again; each request goes out as a PLI of its own. Answers with the errors and the time from the
// first request to the last.
const char *const KEY_FRAME_BURST = R"((() => {
  const code = `onrtctransform = (e) => {
    const t = e.transformer;
    t.readable.pipeTo(t.writable);
    self.onmessage = async (m) => {
      const errors = [];
      const start = performance.now();
      let last = start;
      for (let i = 0; i < m.data; i++) {
        if (i > 0) await new Promise((r) => setTimeout(r, 12));
        last = performance.now();
        try { await t.sendKeyFrameRequest(); } catch (err) { errors.push(String(err)); }
      }
      self.postMessage({errors, ms: last - start});
    };
  };`;
  const worker = new Worker(URL.createObjectURL(new Blob([code], {type: 'text/javascript'})));
  viewer.pc.getTransceivers()[0].receiver.transform = new RTCRtpScriptTransform(worker, {});
  viewer.keyFrameBurst = (n) => new Promise((resolve) => {
    worker.onmessage = (m) => resolve(m.data);
    worker.postMessage(n);
  });
  return true;
})())";

// The offer without its rtx formats, as from a viewer that cannot take retransmissions.
std::string without_rtx(std::string sdp) {
  std::vector<std::string> pts;
  const std::regex rtpmap(R"(a=rtpmap:(\d+) rtx/\d+)");
  for (std::sregex_iterator it(sdp.begin(), sdp.end(), rtpmap), end; it != end; ++it)
    pts.push_back((*it)[1].str());
  for (const auto &pt : pts) {
    sdp =
        std::regex_replace(sdp, std::regex("a=(rtpmap|fmtp|rtcp-fb):" + pt + " [^\r\n]*\r?\n"), "");
    sdp = std::regex_replace(sdp, std::regex("(m=video [^\r\n]*) " + pt + "( |\r?\n)"), "$1$2");
  }
  return std::regex_replace(sdp, std::regex("a=ssrc-group:FID [^\r\n]*\r?\n"), "");
}

// The first format of the answer's video section, and the rtx format the offer pairs with it.
struct Pairing {
  std::string h264, rtx;
};
Pairing pairing(const std::string &offer, const std::string &answer) {
  Pairing p;
  std::smatch m;
  if (std::regex_search(answer, m, std::regex(R"(m=video \d+ [A-Z/]+ (\d+))")))
    p.h264 = m[1].str();
  if (!p.h264.empty() &&
      std::regex_search(offer, m, std::regex("a=fmtp:(\\d+) apt=" + p.h264 + "\r?\n")))
    p.rtx = m[1].str();
  return p;
}

// Random drops of this many in a thousand UDP packets, each way, inside this test's namespace.
class PacketLoss {
public:
  explicit PacketLoss(int per_mille) {
    const std::string steps[] = {
        "nft add table inet qbloss",
        "nft add chain inet qbloss out '{ type filter hook output priority 0; }'",
        "nft add rule inet qbloss out meta l4proto udp counter",
        "nft add rule inet qbloss out meta l4proto udp numgen random mod 1000 '<' " +
            std::to_string(per_mille) + " counter drop",
    };
    for (const auto &step : steps)
      ok_ = ok_ && std::system((step + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~PacketLoss() { (void)std::system("nft delete table inet qbloss >/dev/null 2>&1"); }
  bool ok() const { return ok_; }
  // Packets the rule dropped so far.
  long dropped() const {
    FILE *p = popen("nft list chain inet qbloss out 2>/dev/null", "r");
    if (!p)
      return -1;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
      text += buf;
    pclose(p);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(counter packets (\d+) bytes \d+ drop)")))
      return -1;
    return std::stol(m[1].str());
  }

private:
  bool ok_ = true;
};

class VideoRecovery : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::in_private_network)
      GTEST_SKIP() << "needs root for a private network namespace";
    browser = std::make_unique<test::Chromium>("file://" QB_TEST_SUPPORT_DIR "/webrtc_viewer.html");
    ASSERT_TRUE(wait_until([&] { return browser->eval("typeof window.viewer") == "object"; }, 20s));
  }

  void TearDown() override {
    if (video) {
      video.abort();
      video.wait();
    }
    if (pc)
      rt::block_on([p = pc]() -> rt::Async<void> { (void)co_await p->close(); });
  }

  // The viewer's offer (edited on its way), the host's answer with the video loop running on a
  // moving picture, and trickled candidates both ways.
  void connect(std::function<std::string(std::string)> edit_offer = {}) {
    offer = browser->eval("viewer.offerDirect()").get<std::string>();
    if (edit_offer)
      offer = edit_offer(offer);
    if (!before_answer.empty())
      browser->eval(before_answer);
    auto made = rt::block_on([]() -> rt::Async<Result<std::shared_ptr<rtc::PeerConnection>>> {
      rtc::Configuration config{{"stun:stun.invalid:19302"}};
      auto r = co_await rtc::PeerConnection::create(config);
      co_return r;
    });
    ASSERT_TRUE(made) << made.error().display();
    pc = *made;
    pc->on_local_candidate([this](std::optional<rtc::IceCandidate> c) -> rt::Async<void> {
      if (c)
        if (auto init = rtc::candidate_to_init(*c)) {
          std::lock_guard lock(m);
          candidates.push_back(*init);
        }
      co_return;
    });
    auto track = rtc::make_sample_track("video/h264", "video", "quillbeam");
    webrtc::VideoSources sources;
    sources.capturer = []() -> Result<std::unique_ptr<DesktopCapturer>> {
      return std::make_unique<test::MovingPicture>();
    };
    sources.encoder =
        [log = key_frames](std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                           std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
      auto real = H264Encoder::create(w, h, fps, bitrate);
      if (!real)
        return std::unexpected(real.error());
      return std::make_unique<CountingKeyFrames>(std::move(*real), log);
    };
    auto answered = rt::block_on([&]() -> rt::Async<Result<rtc::SessionDescription>> {
      auto p = pc;
      auto added = co_await p->add_track(track);
      if (!added)
        co_return std::unexpected(added.error());
      // As the engine does: the loop starts with the track, before the offer is applied.
      video = rt::spawn(webrtc::video_loop(track, sources));
      auto parsed = rtc::offer_from_sdp(offer);
      if (!parsed)
        co_return std::unexpected(parsed.error());
      auto set = co_await p->set_remote_description(*parsed);
      if (!set)
        co_return std::unexpected(set.error());
      auto ans = co_await p->create_answer();
      if (!ans)
        co_return ans;
      auto local = co_await p->set_local_description(*ans);
      if (!local)
        co_return std::unexpected(local.error());
      co_return ans;
    });
    ASSERT_TRUE(answered) << answered.error().display();
    answer = answered->sdp;
    browser->eval("viewer.acceptAnswer(" + json(answer).dump() + ")");
    for (auto &c : browser->eval("viewer.localCandidates")) {
      rtc::IceCandidateInit init{c["candidate"].get<std::string>(), std::nullopt, std::nullopt,
                                 std::nullopt};
      rt::block_on(
          [p = pc, init]() -> rt::Async<void> { (void)co_await p->add_ice_candidate(init); });
    }
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(m);
          return !candidates.empty();
        },
        10s));
    std::lock_guard lock(m);
    for (auto &c : candidates) {
      json init = {{"candidate", c.candidate},
                   {"sdpMLineIndex", 0},
                   {"sdpMid", ""},
                   {"usernameFragment", nullptr}};
      browser->eval("viewer.addCandidate(" + init.dump() + ")");
    }
  }

  json stats() { return browser->eval(VIDEO_STATS); }

  // True once the viewer has decoded `frames` more than it had in `from`.
  bool decodes(const json &from, int frames, std::chrono::seconds limit) {
    return wait_until(
        [&] { return stats()["decoded"].get<int>() >= from["decoded"].get<int>() + frames; },
        limit);
  }

  std::unique_ptr<test::Chromium> browser;
  std::shared_ptr<rtc::PeerConnection> pc;
  rt::TaskHandle video;
  std::shared_ptr<KeyFrameLog> key_frames = std::make_shared<KeyFrameLog>();
  std::string before_answer; // a script for the viewer's page once its offer is made
  std::string offer, answer;
  std::mutex m;
  std::vector<rtc::IceCandidateInit> candidates;
};

TEST_F(VideoRecovery, NegativeAcknowledgementsAreAnsweredBehindALossyLink) {
  PacketLoss loss(20); // 2 %
  ASSERT_TRUE(loss.ok()) << "nft could not set up the loss";
  connect();
  // The answer takes the rtx format the viewer pairs with the H.264 format it gets, and nothing
  // but those two.
  auto p = pairing(offer, answer);
  ASSERT_FALSE(p.rtx.empty()) << offer << "\n---\n" << answer;
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF " + p.h264 + " " + p.rtx + "\r\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("a=rtpmap:" + p.rtx + " rtx/90000"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=fmtp:" + p.rtx + " apt=" + p.h264), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=rtcp-fb:" + p.h264 + " nack\r\n"), std::string::npos) << answer;
  // The retransmissions' SSRC is grouped with the picture's, which the answer names too.
  std::smatch fid;
  ASSERT_TRUE(std::regex_search(answer, fid, std::regex(R"(a=ssrc-group:FID (\d+) (\d+))")))
      << answer;
  EXPECT_NE(fid[1].str(), "0") << answer;
  EXPECT_NE(answer.find("a=ssrc:" + fid[1].str() + " cname:"), std::string::npos) << answer;

  ASSERT_TRUE(wait_until([&] { return stats()["decoded"].get<int>() >= 1; }, 30s))
      << stats().dump();
  const json before = stats();
  // About ten seconds of video at 30 frames a second decoded through the loss, and over them the
  // viewer asked for lost packets and got them again.
  json after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = stats();
        return after["decoded"].get<int>() >= before["decoded"].get<int>() + 300 &&
               after["nacks"].get<int>() > before["nacks"].get<int>() &&
               after["retransmitted"].get<int>() > before["retransmitted"].get<int>();
      },
      60s))
      << before.dump() << " -> " << after.dump() << ", " << loss.dropped() << " packets dropped";
  std::printf("over the lossy link: %s -> %s, %ld packets dropped\n", before.dump().c_str(),
              after.dump().c_str(), loss.dropped());
  EXPECT_GT(loss.dropped(), 0);
  // The picture is shown, not only decoded.
  EXPECT_TRUE(
      wait_until([&] { return browser->eval("viewer.inboundFrames()")["width"] == 320; }, 10s))
      << browser->eval("viewer.inboundFrames()").dump();
  EXPECT_GT(after["senderReports"].get<int>(), 0) << after.dump();
}

TEST_F(VideoRecovery, AViewerThatOffersNoRtxGetsThePlainStream) {
  connect(without_rtx);
  ASSERT_EQ(offer.find(" rtx/"), std::string::npos) << offer;
  EXPECT_EQ(answer.find(" rtx/"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("apt="), std::string::npos) << answer;
  EXPECT_NE(answer.find("H264/90000"), std::string::npos) << answer;
  ASSERT_TRUE(wait_until([&] { return stats()["decoded"].get<int>() >= 30; }, 30s))
      << stats().dump();
  // The picture is shown, not only decoded.
  EXPECT_TRUE(
      wait_until([&] { return browser->eval("viewer.inboundFrames()")["width"] == 320; }, 10s))
      << browser->eval("viewer.inboundFrames()").dump();
}

TEST_F(VideoRecovery, ABurstOfKeyFrameRequestsGetsOneKeyFrame) {
  before_answer = KEY_FRAME_BURST;
  connect();
  // Past the key frame the host sends when the link comes up, and its hold.
  ASSERT_TRUE(wait_until([&] { return stats()["decoded"].get<int>() >= 30; }, 30s))
      << stats().dump();
  const json before = stats();
  constexpr int sent = 8;
  const auto start = KeyFrameLog::Clock::now();
  auto burst = browser->eval("viewer.keyFrameBurst(" + std::to_string(sent) + ")");
  EXPECT_EQ(burst["errors"], json::array()) << burst.dump();
  // Further apart than webrtcbin's own two round trips of a loopback link, so what they get is the
  // throttle's doing. Inside one hold (with 20 ms for the way to the host) they earn one key frame;
  // a loaded machine can stretch the burst past it, and each hold it reaches may earn one more.
  const double burst_ms = burst["ms"].get<double>();
  const int holds_reached = int((burst_ms + 20.0) / 200.0);
  ASSERT_LT(1 + holds_reached, sent)
      << "a burst this slow cannot show the throttle: " << burst.dump();
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = stats();
        return s["plis"].get<int>() + s["firs"].get<int>() >=
               before["plis"].get<int>() + before["firs"].get<int>() + sent;
      },
      10s))
      << before.dump() << " -> " << stats().dump();
  // A second of video later every request has long reached the host and been served.
  ASSERT_TRUE(decodes(stats(), 30, 30s)) << stats().dump();
  const json after = stats();
  // A request that the viewer sent after the key frame had reached it makes the viewer ask once
  // more after its own wait of 200 ms; each such later request is one of its own, beyond the hold.
  // Without the throttle the loop would take a request at each of its frames of the burst.
  const int later = after["plis"].get<int>() + after["firs"].get<int>() -
                    before["plis"].get<int>() - before["firs"].get<int>() - sent;
  const int asked = key_frames->between(start, KeyFrameLog::Clock::now());
  EXPECT_GE(asked, 1) << burst.dump() << "; " << before.dump() << " -> " << after.dump();
  EXPECT_LE(asked, 1 + holds_reached + later)
      << sent << " requests in the burst, " << later << " later: " << burst.dump() << "; "
      << before.dump() << " -> " << after.dump();
}

} // namespace
