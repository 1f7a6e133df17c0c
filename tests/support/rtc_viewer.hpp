#pragma once
// A host peer connection negotiated with a real headless Chromium viewer inside a private network
// namespace, for the WebRTC layer's tests.
#include "rtc/peer_connection.hpp"
#include "runtime/sync.hpp"
#include "support/chromium.hpp"
#include "support/netns.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <x264.h>

namespace qb::test {

using namespace std::chrono_literals;

// A few seconds of 320x240 H.264 access units, an IDR every 10 frames.
inline std::vector<std::vector<std::uint8_t>> encode_test_frames(int count) {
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

// What the connection's handlers write, shared with them: a handler job that started before the
// connection closed may still run after the Host is gone.
struct HostShared {
  std::mutex m;
  std::vector<rtc::IceCandidateInit> candidates;
  bool gathering_done = false;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::map<std::string, std::vector<std::string>> messages;
  std::chrono::milliseconds chunk_delay{0};
  std::chrono::milliseconds first_chunk_delay{0};
  std::ofstream *file_out = nullptr;
};

struct Host {
  Host() = default;
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;
  // The file belongs to the test; a late handler must not write to it once the Host is gone.
  ~Host() {
    std::lock_guard lock(m);
    file_out = nullptr;
  }

  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::VideoTrack> track;
  std::shared_ptr<HostShared> shared = std::make_shared<HostShared>();
  std::mutex &m = shared->m;
  std::vector<rtc::IceCandidateInit> &candidates = shared->candidates;
  bool &gathering_done = shared->gathering_done;
  std::vector<std::shared_ptr<rtc::DataChannel>> &channels = shared->channels;
  std::map<std::string, std::vector<std::string>> &messages =
      shared->messages;                               // label -> texts, in handling order
  std::function<rt::Async<void>()> before_offer;      // runs once the track is added
  std::function<std::string(std::string)> edit_offer; // the viewer's offer on its way
  // A slow file handler: each binary message on "file-transfer" waits this long, then is appended.
  // Set before connect().
  std::chrono::milliseconds &chunk_delay = shared->chunk_delay;
  // A handler that stops for a while: the first binary message waits this long.
  std::chrono::milliseconds &first_chunk_delay = shared->first_chunk_delay;
  // Written under m.
  std::ofstream *&file_out = shared->file_out;
};

class RtcWithChromium : public ::testing::Test {
protected:
  void SetUp() override {
    if (!in_private_network)
      GTEST_SKIP() << "needs root for a private network namespace";
    browser = std::make_unique<Chromium>("file://" QB_TEST_SUPPORT_DIR "/webrtc_viewer.html");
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
    auto h = host.shared;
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
      // Weak: the channel that holds this handler is in h->channels.
      std::weak_ptr<HostShared> weak = h;
      ch->on_message([weak, label](rtc::DataMessage msg) -> rt::Async<void> {
        auto h = weak.lock();
        if (!h)
          co_return;
        // A slow handler: order must hold anyway.
        co_await rt::sleep_for(2ms);
        bool to_file = false;
        {
          std::lock_guard lock(h->m);
          to_file = h->file_out != nullptr;
        }
        if (auto *b = std::get_if<std::vector<std::uint8_t>>(&msg);
            b && label == "file-transfer" && to_file) {
          co_await rt::sleep_for(std::exchange(h->first_chunk_delay, {}) + h->chunk_delay);
          std::lock_guard lock(h->m);
          if (h->file_out)
            h->file_out->write(reinterpret_cast<const char *>(b->data()),
                               std::streamsize(b->size()));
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
    browser->eval("viewer.acceptAnswer(" + nlohmann::json(answer_sdp).dump() + ")");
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
      nlohmann::json init = {{"candidate", c.candidate},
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

  std::unique_ptr<Chromium> browser;
  std::string offer_sdp, answer_sdp;
};

} // namespace qb::test
