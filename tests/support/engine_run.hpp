#pragma once
// One host engine on a relay of its own, built from doubles, and the viewer's end of that relay: a
// real relay on loopback and a WebSocket client in the viewer's place; the WebRTC stack, the
// capturer, the encoder and the input simulator are doubles, so no network namespace, browser or
// media stack is needed.
#include "core/build_settings.hpp"
#include "core/console.hpp"
#include "signaling/websocket_client.hpp"
#include "support/fake_peer_connection.hpp"
#include "support/recording_input_simulator.hpp"
#include "support/relay_process.hpp"
#include "support/scripted_capturer.hpp"
#include "support/scripted_encoder.hpp"
#include "support/video_world.hpp"
#include "support/wait_until.hpp"
#include "webrtc/host_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qb::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string OFFER_LINE = "Received new SDP Offer. Re-initializing WebRTC Context...";
inline const std::string ABORT_LINE =
    "Aborting old video loop & closing previous PeerConnection...";
inline const std::string CANDIDATE_LINE = "Received ICE Candidate";
inline const std::string GONE_LINE = "Viewer disconnected";

// An offer the SDP parser accepts, told apart by its session name.
inline std::string offer_message(const std::string &name) {
  return json{{"type", "offer"},
              {"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=" + name +
                          "\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 "
                          "0.0.0.0\r\na=mid:0\r\n"}}
      .dump();
}

inline std::string answer_message(const FakePeerConnection &pc) {
  return R"({"sdp":)" + json(pc.answer_sdp()).dump() + R"(,"type":"answer"})";
}

// A local candidate as webrtcbin reports it, and the message the viewer gets for it.
inline rtc::IceCandidate local_candidate(int n) {
  return {0, "candidate:" + std::to_string(n) + " 1 UDP 2015363327 10.213.0.1 4800" +
                 std::to_string(n) + " typ host"};
}
inline std::string local_candidate_message(int n) {
  return R"({"candidate":{"candidate":"candidate:)" + std::to_string(n) +
         R"( 1 udp 2015363327 10.213.0.1 4800)" + std::to_string(n) +
         R"( typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}})";
}

// The viewer's end of the relay: sends texts and keeps what reaches it.
class RelayViewer {
public:
  explicit RelayViewer(const std::string &url) : heard_(std::make_shared<Heard>()) {
    // The slot of a viewer that just left frees as the relay sees its socket close.
    bool joined = wait_until(
        [&] {
          auto client = rt::block_on(signaling::WebSocketClient::connect(url));
          if (!client)
            return false;
          auto [read, write] = std::move(*client).split();
          write_ = std::move(write);
          reader_ = rt::spawn([read, heard = heard_]() mutable -> rt::Async<void> {
            for (;;) {
              auto item = co_await read.read();
              if (item.kind == signaling::WebSocketMessage::Kind::closed)
                break;
              if (item.kind != signaling::WebSocketMessage::Kind::text)
                continue;
              std::lock_guard lock(heard->m);
              heard->texts.push_back(std::move(item.data));
            }
          });
          return true;
        },
        10s);
    EXPECT_TRUE(joined) << "the relay took no viewer at " << url;
  }
  ~RelayViewer() {
    write_ = {};
    reader_.abort();
    reader_.wait();
  }
  RelayViewer(const RelayViewer &) = delete;
  RelayViewer &operator=(const RelayViewer &) = delete;

  bool connected() const { return static_cast<bool>(write_); }
  bool send(std::string text) {
    auto written = rt::block_on(write_.write_text(std::move(text)));
    return written.has_value();
  }
  std::vector<std::string> heard() const {
    std::lock_guard lock(heard_->m);
    return heard_->texts;
  }
  bool wait_heard(std::size_t count) {
    return wait_until([&] { return heard().size() >= count; }, 10s);
  }

private:
  struct Heard {
    std::mutex m;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Heard> heard_;
  signaling::WebSocketWriteHalf write_;
  rt::TaskHandle reader_;
};

// One engine on a relay of its own, built from doubles. Ends every session it still has before it
// stops the engine, so no video task outlives the test.
class EngineRun {
public:
  EngineRun() : EngineRun([](EngineRun &) {}) {}
  // `prepare` sets scripts and hooks before the engine starts.
  template <class Prepare> explicit EngineRun(Prepare prepare) {
    set_console_sink([lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->m);
      lines->all.emplace_back(line);
      if (lines->on_line)
        lines->on_line(line);
    });
    relay = std::make_unique<test::RelayProcess>();
    url = relay->url("515151");
    parts.peer_connection = rtc.factory();
    parts.input_simulator = [this]() -> Result<std::unique_ptr<InputSimulator>> {
      if (simulator_failures.load() > 0) {
        --simulator_failures;
        return fail("no input for this host");
      }
      return std::make_unique<test::RecordingInputSimulator>(
          injected, std::pair<std::int32_t, std::int32_t>{1920, 1080});
    };
    // The world lives as long as the last video task that captures into it.
    parts.video.capturer = [world = video]() -> Result<std::unique_ptr<DesktopCapturer>> {
      return std::make_unique<test::ScriptedCapturer>(*world);
    };
    parts.video.encoder = [world = video](std::uint32_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t) -> Result<std::unique_ptr<H264Encoder>> {
      return std::make_unique<test::ScriptedEncoder>(*world);
    };
    prepare(*this);
    engine = webrtc::HostEngine::start(url, file_channel, parts);
    EXPECT_TRUE(wait_line("WebSocket connected!")) << dump();
  }
  ~EngineRun() {
    for (int n = 1; n <= rtc.made(); ++n) {
      auto pc = rtc.pc(n);
      if (pc->report_gone())
        wait_until([&] { return pc->closed(); }, 10s);
    }
    video->wait_for([&] { return video->capturers_alive == 0; });
    // With the relay still up nothing but the abort itself wakes the engine's loop.
    engine.task().abort();
    EXPECT_TRUE(wait_until([&] { return engine.task().finished(); }, 10s));
    relay->stop();
    set_console_sink({});
  }
  EngineRun(const EngineRun &) = delete;
  EngineRun &operator=(const EngineRun &) = delete;

  // The engine's lines; the video task's own are for its tests.
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->m);
    std::vector<std::string> out;
    for (auto &l : lines_->all)
      if (!l.starts_with("Initializing ") && !l.starts_with("Started sending desktop frames"))
        out.push_back(l);
    return out;
  }
  int count(const std::string &line) const {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  bool wait_line(const std::string &line, int times = 1) {
    return wait_until([&] { return count(line) >= times; }, 10s);
  }
  // Called on the printing thread for every line, before the next is printed.
  void on_line(std::function<void(std::string_view)> f) {
    std::lock_guard lock(lines_->m);
    lines_->on_line = std::move(f);
  }
  std::string dump() const {
    std::string out;
    for (auto &l : lines())
      out += "  " + l + "\n";
    for (auto &e : rtc.log->events())
      out += "  [" + e + "]\n";
    return out;
  }
  // A video task holds its capturer from its start to its end.
  int video_tasks_running() {
    std::lock_guard lock(video->m);
    return video->capturers_alive;
  }
  // Waits until that many video tasks have been started and that many run.
  bool wait_video_tasks(int made, int running) {
    return video->wait_for(
        [&] { return video->capturers_made == made && video->capturers_alive == running; });
  }

  // Offers through `viewer`, waits for the viewer's next message and gives the connection whose
  // answer that is (null when it is none).
  std::shared_ptr<FakePeerConnection> serve(RelayViewer &viewer, const std::string &name) {
    auto before = viewer.heard().size();
    EXPECT_TRUE(viewer.send(offer_message(name)));
    if (!viewer.wait_heard(before + 1)) {
      ADD_FAILURE() << "no answer to " << name << "\n" << dump();
      return nullptr;
    }
    std::string answer = viewer.heard()[before];
    for (int n = 1; n <= rtc.made(); ++n)
      if (answer == answer_message(*rtc.pc(n)))
        return rtc.pc(n);
    ADD_FAILURE() << "not an answer: " << answer;
    return nullptr;
  }

  test::FakeRtc rtc;
  std::shared_ptr<test::VideoWorld> video = std::make_shared<test::VideoWorld>();
  std::shared_ptr<test::InjectionLog> injected = std::make_shared<test::InjectionLog>();
  std::atomic<int> simulator_failures{0};
  std::shared_ptr<FileChannelSlot> file_channel = std::make_shared<FileChannelSlot>();
  webrtc::EngineParts parts;
  std::unique_ptr<test::RelayProcess> relay;
  std::string url;
  webrtc::HostEngine engine;

private:
  struct Lines {
    std::mutex m;
    std::vector<std::string> all;
    std::function<void(std::string_view)> on_line;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// The events of `log` that are in `kept`, in order.
inline std::vector<std::string> only(const std::vector<std::string> &log,
                                     const std::vector<std::string> &kept) {
  std::vector<std::string> out;
  for (auto &e : log)
    if (std::find(kept.begin(), kept.end(), e) != kept.end())
      out.push_back(e);
  return out;
}

// A peer connection made only once the test opens `gate`: holds a session's set-up where a test
// wants the host busy.
inline rt::Async<Result<std::shared_ptr<rtc::PeerConnection>>>
create_when_opened(FakeRtc &rtc, std::shared_ptr<rt::Receiver<char>> gate,
                   rtc::Configuration configuration) {
  auto opened = co_await gate->receive();
  (void)opened;
  auto made = co_await rtc.create(std::move(configuration));
  co_return made;
}

} // namespace qb::test
