// The WebRTC layer against a real headless Chromium inside a private network namespace.
#include "rtc/peer_connection.hpp"
#include "runtime/sync.hpp"
#include "support/chromium.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bytes.hpp"
#include "support/wait_until.hpp"
#include "webrtc/video_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <x264.h>

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

TEST(CandidateToInit, WritesTheStandardAttributeForm) {
  struct Case {
    std::string agent_line, expected;
  };
  const Case cases[] = {
      {"candidate:1 1 UDP 2015363327 10.213.0.1 48000 typ host",
       "candidate:1 1 udp 2015363327 10.213.0.1 48000 typ host"},
      {"candidate:5 1 UDP 1679819007 203.0.113.7 61000 typ srflx raddr 10.213.0.1 rport 48000",
       "candidate:5 1 udp 1679819007 203.0.113.7 61000 typ srflx raddr 10.213.0.1 rport 48000"},
      {"candidate:9 1 TCP 1015022079 10.213.0.1 9 typ host tcptype active",
       "candidate:9 1 tcp 1015022079 10.213.0.1 9 typ host tcptype active"},
      {"candidate:2 1 UDP 2015363327 10.213.0.2 41000 typ host generation 0 ufrag abcd",
       "candidate:2 1 udp 2015363327 10.213.0.2 41000 typ host"},
  };
  for (const auto &c : cases) {
    auto init = rtc::candidate_to_init({3, c.agent_line});
    ASSERT_TRUE(init) << c.agent_line;
    EXPECT_EQ(init->candidate, c.expected);
    EXPECT_EQ(init->sdp_mid, std::optional<std::string>(""));
    EXPECT_EQ(init->sdp_mline_index, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(init->username_fragment);
  }
  EXPECT_FALSE(rtc::candidate_to_init({0, "candidate:1 1 UDP 5"}));
}

TEST(OfferFromSdp, RefusesTextThatIsNoSessionDescription) {
  for (std::string text : {"", "garbage", "v=0\r\n"})
    EXPECT_FALSE(rtc::offer_from_sdp(text)) << text;
  auto ok = rtc::offer_from_sdp("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                "c=IN IP4 0.0.0.0\r\n");
  EXPECT_TRUE(ok);
}

// A few seconds of 320x240 H.264 access units, an IDR every 10 frames.
std::vector<std::vector<std::uint8_t>> encode_test_frames(int count) {
  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_width = 320;
  param.i_height = 240;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 30;
  param.i_fps_den = 1;
  param.i_keyint_max = 10;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = 1;
  param.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&param, "baseline");
  x264_t *enc = x264_encoder_open(&param);
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, 320, 240);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < count; ++i) {
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x)
        pic.img.plane[0][y * pic.img.i_stride[0] + x] = (x + y + i * 3) & 0xff;
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
          pic.img.plane[p][y * pic.img.i_stride[p] + x] = 128;
    pic.i_pts = i;
    x264_nal_t *nals;
    int n;
    int size = x264_encoder_encode(enc, &nals, &n, &pic, &out);
    if (size > 0)
      frames.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return frames;
}

using qb::test::make_bytes;
using qb::test::wait_until;

struct Host {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::VideoTrack> track;
  std::mutex m;
  std::vector<rtc::IceCandidateInit> candidates;
  bool gathering_done = false;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::map<std::string, std::vector<std::string>> messages; // label -> texts, in handling order
  std::function<rt::Async<void>()> before_offer;            // runs once the track is added
  std::function<std::string(std::string)> edit_offer;       // the viewer's offer on its way
  // A slow file handler: each binary message on "file-transfer" waits this long, then is appended.
  std::chrono::milliseconds chunk_delay{0};
  // A handler that stops for a while: the first binary message waits this long.
  std::chrono::milliseconds first_chunk_delay{0};
  std::ofstream *file_out = nullptr;
};

// This process's resident memory now, and at its peak since the last reset_peak_memory(), in KiB.
long memory_kib(const char *key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key))
      return std::stol(line.substr(std::strlen(key)));
  return -1;
}
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

class RtcWithChromium : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::in_private_network)
      GTEST_SKIP() << "needs root for a private network namespace";
    browser = std::make_unique<test::Chromium>("file://" QB_TEST_SUPPORT_DIR "/webrtc_viewer.html");
    ASSERT_TRUE(wait_until([&] { return browser->eval("typeof window.viewer") == "object"; }, 20s));
  }

  // True once both of the page's channels have reached the host.
  bool wait_channels(Host &host) {
    return wait_until(
        [&] {
          std::lock_guard lock(host.m);
          return host.channels.size() == 2;
        },
        10s);
  }

  // Negotiates a host peer connection with the page's offer, candidates carried by the test.
  void connect(Host &host) {
    offer_sdp = browser->eval("viewer.offerDirect()").get<std::string>();
    if (host.edit_offer)
      offer_sdp = host.edit_offer(offer_sdp);
    auto made = rt::block_on([&]() -> rt::Async<Result<std::shared_ptr<rtc::PeerConnection>>> {
      rtc::Configuration config{{"stun:stun.invalid:19302"}};
      auto r = co_await rtc::PeerConnection::create(config);
      co_return r;
    });
    ASSERT_TRUE(made) << made.error().display();
    host.pc = *made;
    Host *h = &host;
    host.pc->on_local_candidate([h](std::optional<rtc::IceCandidate> c) -> rt::Async<void> {
      std::lock_guard lock(h->m);
      if (!c) {
        h->gathering_done = true;
      } else if (auto init = rtc::candidate_to_init(*c)) {
        h->candidates.push_back(*init);
      }
      co_return;
    });
    host.pc->on_data_channel([h](std::shared_ptr<rtc::DataChannel> ch) -> rt::Async<void> {
      std::string label = ch->label();
      ch->on_message([h, label](rtc::DataMessage msg) -> rt::Async<void> {
        // A slow handler: order must hold anyway.
        co_await rt::sleep_for(2ms);
        if (auto *b = std::get_if<std::vector<std::uint8_t>>(&msg);
            b && label == "file-transfer" && h->file_out) {
          co_await rt::sleep_for(std::exchange(h->first_chunk_delay, {}) + h->chunk_delay);
          h->file_out->write(reinterpret_cast<const char *>(b->data()), std::streamsize(b->size()));
        }
        std::lock_guard lock(h->m);
        if (auto *t = std::get_if<std::string>(&msg))
          h->messages[label].push_back("t:" + *t);
        else
          h->messages[label].push_back("b:" + std::to_string(std::get<1>(msg).size()));
      });
      std::lock_guard lock(h->m);
      h->channels.push_back(ch);
      co_return;
    });
    host.track = rtc::make_sample_track("video/h264", "video", "quillbeam");
    auto answer = rt::block_on([&]() -> rt::Async<Result<rtc::SessionDescription>> {
      auto pc = host.pc;
      auto added = co_await pc->add_track(host.track);
      if (!added)
        co_return std::unexpected(added.error());
      if (host.before_offer) {
        auto hook = host.before_offer;
        co_await hook();
      }
      auto offer = rtc::offer_from_sdp(offer_sdp);
      if (!offer)
        co_return std::unexpected(offer.error());
      auto set = co_await pc->set_remote_description(*offer);
      if (!set)
        co_return std::unexpected(set.error());
      auto ans = co_await pc->create_answer();
      if (!ans)
        co_return ans;
      auto local = co_await pc->set_local_description(*ans);
      if (!local)
        co_return std::unexpected(local.error());
      co_return ans;
    });
    ASSERT_TRUE(answer) << answer.error().display();
    answer_sdp = answer->sdp;
    browser->eval("viewer.acceptAnswer(" + json(answer_sdp).dump() + ")");
    // Trickle both ways.
    for (auto &c : browser->eval("viewer.localCandidates")) {
      rtc::IceCandidateInit init{c["candidate"].get<std::string>(), std::nullopt, std::nullopt,
                                 std::nullopt};
      auto pc = host.pc;
      rt::block_on([pc, init]() -> rt::Async<void> {
        auto r = co_await pc->add_ice_candidate(init);
        (void)r;
      });
    }
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(host.m);
          return !host.candidates.empty();
        },
        10s));
    std::vector<rtc::IceCandidateInit> cands;
    {
      std::lock_guard lock(host.m);
      cands = host.candidates;
    }
    for (auto &c : cands) {
      json init = {{"candidate", c.candidate},
                   {"sdpMLineIndex", 0},
                   {"sdpMid", ""},
                   {"usernameFragment", nullptr}};
      browser->eval("viewer.addCandidate(" + init.dump() + ")");
    }
    ASSERT_EQ(browser->eval("viewer.waitOpen()", 30s), true)
        << browser->eval("viewer.state()").dump();
  }

  // Writes the test frames at 30 a second and waits for the viewer to decode some.
  void stream_test_frames(Host &host) {
    auto frames = encode_test_frames(150);
    ASSERT_FALSE(frames.empty());
    auto track = host.track;
    auto written = rt::block_on([track, frames]() -> rt::Async<Result<>> {
      for (auto &f : frames) {
        auto data = std::make_shared<const std::vector<std::uint8_t>>(f);
        auto r = co_await track->write_sample(data, 33ms);
        if (!r)
          co_return r;
        co_await rt::sleep_for(33ms);
      }
      co_return Result<>{};
    });
    ASSERT_TRUE(written);
    ASSERT_TRUE(wait_until(
        [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>() > 10; }, 10s))
        << browser->eval("viewer.inboundFrames()").dump();
    EXPECT_EQ(browser->eval("viewer.inboundFrames()")["width"], 320);
  }

  std::unique_ptr<test::Chromium> browser;
  std::string offer_sdp, answer_sdp;
};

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

// One 320x240 picture, then a desktop that never changes.
class StillPicture final : public DesktopCapturer {
public:
  std::uint32_t width() const override { return 320; }
  std::uint32_t height() const override { return 240; }
  Result<std::vector<std::uint8_t>> capture_frame() override {
    if (std::exchange(shown_, true))
      return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> frame(320 * 240 * 4);
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<std::uint8_t>((i / 4) % 320 + (i % 4) * 60);
    return frame;
  }

private:
  bool shown_ = false;
};

// The access unit without its IDR slices (start codes of three or four bytes).
std::vector<std::uint8_t> without_idr_slices(const std::vector<std::uint8_t> &au) {
  std::vector<std::size_t> starts; // of each start code
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::uint8_t> out;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    std::size_t begin = starts[n], end = n + 1 < starts.size() ? starts[n + 1] : au.size();
    std::size_t header = au[begin + 2] == 1 ? begin + 3 : begin + 4;
    if ((au[header] & 0x1f) != 5)
      out.insert(out.end(), au.begin() + begin, au.begin() + end);
  }
  return out;
}

// The real encoder, whose first key pictures are lost on the way, as when they go out before the
// viewer can decode them; their parameter sets still pass.
class LosingKeyFrames final : public H264Encoder {
public:
  LosingKeyFrames(std::unique_ptr<H264Encoder> inner, int to_lose,
                  std::shared_ptr<std::atomic<int>> lost)
      : inner_(std::move(inner)), to_lose_(to_lose), lost_(std::move(lost)) {}
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12,
                                           std::int64_t timestamp) override {
    auto out = inner_->encode(nv12, timestamp);
    if (out && *lost_ < to_lose_) {
      auto kept = without_idr_slices(*out);
      if (kept.size() != out->size()) {
        ++*lost_;
        *out = std::move(kept);
      }
    }
    return out;
  }
  void request_key_frame() override { inner_->request_key_frame(); }
  void next_frame_is_repeat() override { inner_->next_frame_is_repeat(); }
  void next_frame_changed_rows(std::uint32_t top, std::uint32_t bottom) override {
    inner_->next_frame_changed_rows(top, bottom);
  }

private:
  std::unique_ptr<H264Encoder> inner_;
  int to_lose_;
  std::shared_ptr<std::atomic<int>> lost_;
};

TEST_F(RtcWithChromium, AStillDesktopReachesAViewerThatMissedItsKeyFrames) {
  // Lost: the first picture (encoded before anyone negotiated) and the key frame made when the
  // transport came up. What is left are repeats the viewer cannot decode, until it asks.
  auto lost = std::make_shared<std::atomic<int>>(0);
  webrtc::VideoSources sources;
  sources.capturer = []() -> Result<std::unique_ptr<DesktopCapturer>> {
    return std::make_unique<StillPicture>();
  };
  sources.encoder = [lost](std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                           std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
    auto real = H264Encoder::create(w, h, fps, bitrate);
    if (!real)
      return std::unexpected(real.error());
    return std::make_unique<LosingKeyFrames>(std::move(*real), 2, lost);
  };
  Host host;
  rt::TaskHandle video;
  host.before_offer = [&]() -> rt::Async<void> {
    // As the engine does: the loop starts with the track, before the offer is applied.
    video = rt::spawn(webrtc::video_loop(host.track, sources));
    co_return;
  };
  connect(host);
  ASSERT_TRUE(wait_until(
      [&] { return browser->eval("viewer.inboundFrames()")["decoded"].get<int>() >= 1; }, 20s))
      << browser->eval("viewer.inboundFrames()").dump() << " lost " << lost->load();
  auto frames = browser->eval("viewer.inboundFrames()");
  EXPECT_EQ(frames["width"], 320);
  EXPECT_EQ(lost->load(), 2);
  EXPECT_GE(frames["plis"].get<int>() + frames["firs"].get<int>(), 1) << frames.dump();
  video.abort();
  video.wait();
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
      << now.second << ": " << thread_names();
}

TEST_F(RtcWithChromium, TextsArriveWholeAndEmptyMessagesKeepTheirKind) {
  Host host;
  connect(host);
  ASSERT_TRUE(wait_channels(host));
  browser->eval(R"((() => {
    viewer.input.send('a\u0000b');
    viewer.file.send('{"type":"file-end"}\u0000x');
    viewer.file.send('\u0000');
    viewer.file.send('');
    viewer.file.send('plain');
    viewer.file.send(new Uint8Array([0, 1, 0]));
    viewer.file.send(new Uint8Array(0));
    viewer.file.send('\u0000\u0000end');
    viewer.input.send('c\u0000');
    return 1;
  })())");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(host.m);
        return host.messages["input-channel"].size() == 2 &&
               host.messages["file-transfer"].size() == 7;
      },
      20s));
  using namespace std::string_literals;
  std::lock_guard lock(host.m);
  EXPECT_EQ(host.messages["input-channel"], (std::vector<std::string>{"t:a\0b"s, "t:c\0"s}));
  EXPECT_EQ(host.messages["file-transfer"],
            (std::vector<std::string>{"t:{\"type\":\"file-end\"}\0x"s, "t:\0"s, "t:"s, "t:plain"s,
                                      "b:3"s, "b:0"s, "t:\0\0end"s}));
}

// Far more than the association's 1 MiB send buffer, handed over at once: the sender waits for
// room again and again, woken by the viewer's acknowledgements, and every byte arrives in order.
TEST_F(RtcWithChromium, ABurstBeyondTheSendBufferArrivesWholeAndWakesTheSender) {
  Host host;
  connect(host);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(host.m);
        return host.channels.size() == 2;
      },
      10s));
  std::shared_ptr<rtc::DataChannel> file;
  for (auto &ch : host.channels)
    if (ch->label() == "file-transfer")
      file = ch;
  ASSERT_TRUE(file);
  constexpr std::size_t SIZE = 8 * 1024 * 1024 + 12345;
  auto bytes = make_bytes(SIZE, 5);
  auto sent = rt::block_on([file, &bytes]() -> rt::Async<Result<>> {
    std::string start = R"({"type":"file-start","name":"burst.bin","size":1,"mimeType":"x"})";
    auto r = co_await file->send_text(start);
    for (std::size_t off = 0; r && off < bytes.size(); off += 65536) {
      auto end = bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), off + 65536));
      r = co_await file->send_binary(std::vector<std::uint8_t>(bytes.begin() + off, end));
    }
    if (r) {
      std::string end = R"({"type":"file-end"})";
      r = co_await file->send_text(end);
    }
    co_return r;
  });
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(
      wait_until([&] { return browser->eval("viewer.files.length").get<int>() == 1; }, 120s));
  auto got = browser->eval("viewer.files[0]");
  EXPECT_EQ(got["size"], SIZE);
  EXPECT_EQ(got["sizes"].size(), (SIZE + 65535) / 65536);
  EXPECT_EQ(got["sha256"], test::sha256_hex(bytes));
  EXPECT_TRUE(rtc::sctp_sender_wakes_seen());
}

TEST_F(RtcWithChromium, ASlowHandlerHoldsTheSenderBackAndGetsEveryByte) {
  test::TempDir dir;
  std::ofstream out(dir.path() / "upload.bin", std::ios::binary);
  Host host;
  host.chunk_delay = 25ms;
  host.file_out = &out;
  connect(host);
  ASSERT_TRUE(wait_channels(host));
  constexpr std::size_t SIZE = 32 * 1024 * 1024;
  browser->eval("viewer.prepareFile(" + std::to_string(SIZE) + ", 9)");
  ASSERT_TRUE(reset_peak_memory());
  long before = memory_kib("VmRSS:");
  browser->eval("(viewer.sendFile('upload.bin', " + std::to_string(SIZE) +
                ", 9).then((r) => (viewer.sent = r)), 1)");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(host.m);
        auto &got = host.messages["file-transfer"];
        return !got.empty() && got.back() == "t:{\"type\":\"file-end\"}";
      },
      120s));
  long peak = memory_kib("VmHWM:");
  out.close();
  std::size_t chunks = 0;
  {
    std::lock_guard lock(host.m);
    for (auto &m : host.messages["file-transfer"])
      chunks += m.starts_with("b:");
  }
  EXPECT_EQ(chunks, SIZE / 65536);
  auto expected = make_bytes(SIZE, 9);
  std::ifstream in(dir.path() / "upload.bin", std::ios::binary);
  std::vector<std::uint8_t> saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(saved == expected) << "saved " << saved.size() << " bytes";
  // A handler slower than the link would otherwise queue most of the file in memory (about
  // 25 MiB of the 32); the bound leaves room for the other tests' load on the allocator.
  EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  std::printf("upload peak memory +%ld KiB\n", peak - before);
}

// A viewer that is still there keeps its connection past the silence grace, also while a handler
// that has stopped for longer than that holds the link back and the viewer's packets wait.
TEST_F(RtcWithChromium, AViewerStillThereOutlastsTheSilenceGraceAlsoWhileAHandlerHoldsItBack) {
  test::TempDir dir;
  std::ofstream out(dir.path() / "upload.bin", std::ios::binary);
  Host host;
  host.file_out = &out;
  host.first_chunk_delay = rtc::PeerConnection::ICE_DISCONNECTED_GRACE + 3s;
  connect(host);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  host.pc->on_gone([gone] { *gone = true; });
  ASSERT_TRUE(wait_channels(host));
  // Video for the whole test, as the host's video loop sends it, so the viewer reports on it.
  auto frames = encode_test_frames(30);
  ASSERT_FALSE(frames.empty());
  auto video = rt::spawn([track = host.track, frames]() -> rt::Async<void> {
    for (std::size_t i = 0;; ++i) {
      auto data = std::make_shared<const std::vector<std::uint8_t>>(frames[i % frames.size()]);
      (void)co_await track->write_sample(data, 33ms);
      co_await rt::sleep_for(33ms);
    }
  });
  // Nothing queued: only the viewer's own reports on the video keep the link from silence.
  EXPECT_FALSE(
      wait_until([&] { return gone->load(); }, rtc::PeerConnection::ICE_DISCONNECTED_GRACE + 3s))
      << "a live viewer was taken for gone while nothing was sent to the host";
  constexpr std::size_t SIZE = 8 * 1024 * 1024; // beyond what the host queues before it holds
  browser->eval("viewer.prepareFile(" + std::to_string(SIZE) + ", 5)");
  browser->eval("(viewer.sendFile('upload.bin', " + std::to_string(SIZE) +
                ", 5).then((r) => (viewer.sent = r)), 1)");
  bool ended = wait_until(
      [&] {
        std::lock_guard lock(host.m);
        auto &got = host.messages["file-transfer"];
        return !got.empty() && got.back() == "t:{\"type\":\"file-end\"}";
      },
      120s);
  video.abort();
  rt::block_on([video]() -> rt::Async<void> { co_await video.join(); });
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*gone) << "a live viewer was taken for gone while its upload waited";
  out.close();
  std::ifstream in(dir.path() / "upload.bin", std::ios::binary);
  std::vector<std::uint8_t> saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(saved == make_bytes(SIZE, 5)) << "saved " << saved.size() << " bytes";
}

} // namespace
