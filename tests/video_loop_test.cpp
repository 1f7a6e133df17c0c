// The video loop's rules, with a scripted capturer, a scripted encoder and a recording track.
#include "webrtc/video_loop.hpp"

#include "color/color.hpp"
#include "core/console.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_track.hpp"
#include "support/scripted_capturer.hpp"
#include "support/scripted_encoder.hpp"
#include "support/video_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qb::Result;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace webrtc = qb::webrtc;
namespace rt = qb::rt;
using qb::test::RecordingTrack;
using qb::test::ScriptedCapturer;
using qb::test::ScriptedEncoder;
using qb::test::VideoWorld;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A white 4x2 frame and its NV12 form.
const Bytes WHITE_FRAME(4 * 4 * 2, 0xff);
const Bytes WHITE_NV12{255, 255, 255, 255, 255, 255, 255, 255, 128, 128, 128, 128};

// Runs video_loop on the run-time with doubles, capturing its console lines.
class LoopRun {
public:
  explicit LoopRun(VideoWorld &w) : w_(w) {
    qb::set_console_sink([&w](std::string_view l) {
      std::lock_guard lock(w.m);
      w.lines.emplace_back(l);
      w.changed();
    });
  }
  ~LoopRun() {
    if (task_ && !task_.finished()) {
      task_.abort();
      wait_end();
    }
    qb::set_console_sink({});
  }

  void start(std::function<Result<std::unique_ptr<qb::DesktopCapturer>>()> capturer = {},
             std::function<Result<std::unique_ptr<qb::H264Encoder>>()> encoder = {}) {
    VideoWorld &w = w_;
    webrtc::VideoSources sources;
    // Named as the Linux back ends unless set, so the expected lines hold on every platform.
    Names names = names_.value_or(
        Names{"X11 MIT-SHM", {"libx264 H.264 Software Encoder", "libx264 Software Encoder"}});
    sources.capturer_name = names.capturer;
    sources.encoder_names = names.encoder;
    sources.capturer =
        capturer ? capturer : [&w]() -> Result<std::unique_ptr<qb::DesktopCapturer>> {
      return std::make_unique<ScriptedCapturer>(w);
    };
    sources.encoder = [&w,
                       encoder](std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate) -> Result<std::unique_ptr<qb::H264Encoder>> {
      {
        std::lock_guard lock(w.m);
        w.encoder_args.push_back({width, height, fps, bitrate});
      }
      if (encoder)
        return encoder();
      return std::make_unique<ScriptedEncoder>(w);
    };
    auto track = std::make_shared<RecordingTrack>(w);
    task_ = rt::spawn(webrtc::video_loop(std::move(track), std::move(sources)));
  }

  // Waits (bounded) for the task to end by itself or by abort.
  bool wait_end(std::chrono::seconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (!task_.finished()) {
      if (Clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  rt::TaskHandle &task() { return task_; }

  // What the console lines call the capturer and the encoder.
  struct Names {
    std::string_view capturer;
    qb::H264EncoderNames encoder;
  };
  void name_as(Names names) { names_ = names; }

private:
  VideoWorld &w_;
  rt::TaskHandle task_;
  std::optional<Names> names_;
};

std::vector<std::string> lines_of(VideoWorld &w) {
  std::lock_guard lock(w.m);
  return w.lines;
}

// The lines of the Linux back ends (X11 capture, libx264).
const std::string INIT_LINE = "Initializing X11 MIT-SHM Desktop Capturer...";
const std::string STARTED_LINE =
    "Started sending desktop frames (4x2) via libx264 H.264 Software Encoder...";

// Back ends named the way the Windows ones are, whose lines must read exactly so.
const LoopRun::Names WINDOWS_NAMES{"DXGI", {"Media Foundation H.264 Encoder", "Hardware Encoder"}};

TEST(VideoLoop, CreationFailuresPrintTheirLineAndEndTheTask) {
  struct Case {
    const char *what;
    std::optional<LoopRun::Names> names;
    bool capturer_fails;
    std::vector<std::string> lines;
    int encoders_asked;
  };
  const std::vector<Case> cases{
      {"capturer creation fails",
       std::nullopt,
       true,
       {INIT_LINE, "Failed to initialize X11 MIT-SHM Capturer: No X display: DISPLAY is not set"},
       0},
      {"encoder creation fails",
       std::nullopt,
       false,
       {INIT_LINE, STARTED_LINE, "Failed to initialize libx264 Software Encoder: No encoder found"},
       1},
      {"DXGI capturer creation fails",
       WINDOWS_NAMES,
       true,
       {"Initializing DXGI Desktop Capturer...",
        "Failed to initialize DXGI Capturer: No X display: DISPLAY is not set"},
       0},
      {"Media Foundation encoder creation fails",
       WINDOWS_NAMES,
       false,
       {"Initializing DXGI Desktop Capturer...",
        "Started sending desktop frames (4x2) via Media Foundation H.264 Encoder...",
        "Failed to initialize Hardware Encoder: No encoder found"},
       1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    VideoWorld w;
    {
      LoopRun run(w);
      if (tc.names)
        run.name_as(*tc.names);
      std::function<Result<std::unique_ptr<qb::DesktopCapturer>>()> capturer;
      if (tc.capturer_fails)
        capturer = []() -> Result<std::unique_ptr<qb::DesktopCapturer>> {
          return qb::fail("No X display: DISPLAY is not set");
        };
      run.start(capturer, []() -> Result<std::unique_ptr<qb::H264Encoder>> {
        return qb::fail("No encoder found");
      });
      ASSERT_TRUE(run.wait_end());
      EXPECT_FALSE(run.task().aborted());
    }
    EXPECT_EQ(w.lines, tc.lines);
    EXPECT_EQ(static_cast<int>(w.encoder_args.size()), tc.encoders_asked);
    if (tc.encoders_asked) {
      EXPECT_EQ(w.encoder_args[0], (std::vector<std::uint32_t>{4, 2, 30, 2'500'000}));
    }
    EXPECT_EQ(w.capturers_alive, 0); // released when the task ended
    EXPECT_TRUE(w.capture_times.empty());
  }
}

TEST(VideoLoop, CaptureErrorLineNamesTheCapturer) {
  const std::vector<std::pair<std::optional<LoopRun::Names>, std::string>> cases{
      {std::nullopt, "X11 MIT-SHM capture error: access lost"},
      {WINDOWS_NAMES, "DXGI capture error: access lost"},
  };
  for (const auto &[names, line] : cases) {
    SCOPED_TRACE(line);
    VideoWorld w;
    w.captures = {qb::fail("access lost")};
    LoopRun run(w);
    if (names)
      run.name_as(*names);
    run.start();
    ASSERT_TRUE(w.wait_for([&] { return w.capture_times.size() >= 2; }));
    run.task().abort();
    ASSERT_TRUE(run.wait_end());
    ASSERT_EQ(lines_of(w).size(), 3u);
    EXPECT_EQ(lines_of(w)[2], line);
  }
}

TEST(VideoLoop, EachIterationFollowsTheFailureTable) {
  VideoWorld w;
  // captures: nothing new (and nothing yet to repeat), frame, error, then frames; encodes: bytes,
  // error, no bytes, bytes.
  w.captures = {Bytes{},     WHITE_FRAME, qb::fail("access lost"),
                WHITE_FRAME, WHITE_FRAME, WHITE_FRAME};
  w.encodes = {{bytes("first")}, {qb::fail("bad frame")}, {Bytes{}}, {bytes("fourth")}};
  LoopRun run(w);
  run.start();
  ASSERT_TRUE(w.wait_for([&] { return w.capture_times.size() >= 9; }));
  run.task().abort();
  ASSERT_TRUE(run.wait_end());
  EXPECT_TRUE(run.task().aborted());

  EXPECT_EQ(lines_of(w), (std::vector<std::string>{INIT_LINE, STARTED_LINE,
                                                   "X11 MIT-SHM capture error: access lost",
                                                   "Encoding failed for frame: bad frame"}));
  // One encode per new image, the time stamp advancing for every one of them (the repeats of the
  // last picture follow).
  ASSERT_GE(w.timestamps.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(w.timestamps.begin(), w.timestamps.begin() + 4),
            (std::vector<std::int64_t>{0, 330'000, 660'000, 990'000}));
  for (const auto &nv12 : w.nv12_frames)
    EXPECT_EQ(nv12, WHITE_NV12);
  ASSERT_EQ(w.samples.size(), 2u);
  EXPECT_EQ(w.samples[0].data, bytes("first"));
  EXPECT_EQ(w.samples[1].data, bytes("fourth"));
  for (const auto &s : w.samples)
    EXPECT_EQ(s.duration, 33ms);

  // The waits after each capture are at least as long as the table says (the tick is 33 ms).
  const std::vector<std::chrono::milliseconds> at_least{5ms, 32ms, 33ms, 32ms, 32ms, 32ms};
  for (std::size_t i = 0; i < at_least.size(); ++i)
    EXPECT_GE(w.capture_times[i + 1] - w.capture_times[i], at_least[i]) << "after capture " << i;
  EXPECT_EQ(w.capturers_alive, 0);
  EXPECT_EQ(w.encoders_alive, 0);
}

// Windows timers (and wine's) may end a sleep up to a few milliseconds before the steady clock
// says.
#ifdef _WIN32
constexpr auto TIMER_SLACK = 4ms;
#else
constexpr auto TIMER_SLACK = 1ms;
#endif

TEST(VideoLoop, ALateFrameIsNotCaughtUpOn) {
  VideoWorld w;
  w.capture_after_script = WHITE_FRAME;
  w.encodes = {{bytes("slow"), 80ms}};
  LoopRun run(w);
  run.start();
  ASSERT_TRUE(w.wait_for([&] { return w.capture_times.size() >= 4; }));
  run.task().abort();
  ASSERT_TRUE(run.wait_end());
  // Catching up would shorten the iterations after the slow one; each still takes its 33 ms.
  EXPECT_GE(w.capture_times[1] - w.capture_times[0], 80ms);
  EXPECT_GE(w.capture_times[2] - w.capture_times[1], 33ms - TIMER_SLACK);
  EXPECT_GE(w.capture_times[3] - w.capture_times[2], 33ms - TIMER_SLACK);
}

TEST(VideoLoop, AFailedWriteEndsTheLoop) {
  VideoWorld w;
  w.capture_after_script = WHITE_FRAME;
  w.encodes = {{bytes("a")}, {bytes("b")}, {bytes("c")}};
  w.writes = {Result<>{}, std::unexpected(qb::Error::text("track closed"))};
  LoopRun run(w);
  run.start();
  ASSERT_TRUE(run.wait_end());
  EXPECT_FALSE(run.task().aborted());
  EXPECT_EQ(lines_of(w), (std::vector<std::string>{INIT_LINE, STARTED_LINE,
                                                   "Video track error or closed: track closed"}));
  EXPECT_EQ(w.capture_times.size(), 2u);
  EXPECT_EQ(w.writes_started, 2);
  EXPECT_EQ(w.capturers_alive, 0);
  EXPECT_EQ(w.encoders_alive, 0);
}

TEST(VideoLoop, AbortDuringThePacingSleepEndsItAndANewLoopStartsAfresh) {
  VideoWorld w;
  w.capture_after_script = WHITE_FRAME;
  w.encodes = {{bytes("one")}};
  LoopRun run(w);
  run.start();
  ASSERT_TRUE(w.wait_for([&] { return w.samples.size() == 1; }));
  run.task().abort(); // the loop is now in its pacing sleep
  bool joined = false;
  auto task = run.task();
  auto joiner = rt::spawn([task, &joined]() -> rt::Async<void> {
    co_await task.join();
    joined = true;
  });
  ASSERT_TRUE(run.wait_end());
  joiner.wait();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(run.task().aborted());
  EXPECT_EQ(w.capture_times.size(), 1u);
  EXPECT_EQ(w.timestamps.size(), 1u);
  EXPECT_EQ(lines_of(w), (std::vector<std::string>{INIT_LINE, STARTED_LINE}));
  EXPECT_EQ(w.capturers_alive, 0);
  EXPECT_EQ(w.encoders_alive, 0);

  // The next session's loop: new capturer, new encoder, time stamps from 0 again.
  LoopRun next(w);
  next.start();
  ASSERT_TRUE(w.wait_for([&] { return w.timestamps.size() >= 3; }));
  next.task().abort();
  ASSERT_TRUE(next.wait_end());
  EXPECT_EQ(w.capturers_made, 2);
  EXPECT_EQ(w.encoders_made, 2);
  EXPECT_EQ(w.timestamps[1], 0);
  EXPECT_EQ(w.timestamps[2], 330'000);
}

TEST(VideoLoop, AbortDuringASampleWriteEndsIt) {
  VideoWorld w;
  w.capture_after_script = WHITE_FRAME;
  w.encodes = {{bytes("one")}};
  w.block_writes = true;
  LoopRun run(w);
  run.start();
  ASSERT_TRUE(w.wait_for([&] { return w.writes_started == 1; }));
  run.task().abort();
  ASSERT_TRUE(run.wait_end());
  EXPECT_TRUE(run.task().aborted());
  EXPECT_EQ(w.capture_times.size(), 1u);
  EXPECT_EQ(lines_of(w), (std::vector<std::string>{INIT_LINE, STARTED_LINE}));
  EXPECT_EQ(w.capturers_alive, 0);
  EXPECT_EQ(w.encoders_alive, 0);
}

TEST(VideoLoop, AStillDesktopRepeatsItsLastPictureAFewTimesThenOncePerInterval) {
  VideoWorld w;
  w.captures = {WHITE_FRAME}; // one picture, then the desktop stays still
  w.encode_after_script = bytes("p");
  LoopRun run(w);
  run.start();
  const std::size_t burst = 1 + webrtc::REPEATS_AFTER_PICTURE;
  ASSERT_TRUE(w.wait_for([&] { return w.timestamps.size() >= burst + 2; }, 20s));
  run.task().abort();
  ASSERT_TRUE(run.wait_end());

  // The same picture each time, each a sample of its own, predicted (no key frame was asked for).
  for (const auto &nv12 : w.nv12_frames)
    EXPECT_EQ(nv12, WHITE_NV12);
  EXPECT_EQ(w.samples.size(), w.timestamps.size());
  for (std::size_t i = 0; i < w.timestamps.size(); ++i) {
    EXPECT_EQ(w.timestamps[i], static_cast<std::int64_t>(i) * 330'000);
    EXPECT_FALSE(w.encoded_as_key[i]) << "encode " << i;
    // Only the first is a new picture; the repeats are coded as cheaply as the encoder can.
    EXPECT_EQ(w.encoded_as_repeat[i], i > 0) << "encode " << i;
    // The new picture comes with the rows its capture changed (the whole 4x2 picture here).
    using Rows = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(w.changed_rows[i], i == 0 ? Rows(std::pair{0u, 2u}) : Rows()) << "encode " << i;
  }
  // The repeats come one frame interval apart, then one per interval, while the loop goes on
  // looking for changes in between.
  // Paced by when each iteration began, which is its capture: the encode after it may come a little
  // later or sooner as the threads are scheduled.
  auto began = [&](std::size_t encode) {
    auto it =
        std::upper_bound(w.capture_times.begin(), w.capture_times.end(), w.encode_times[encode]);
    return *std::prev(it);
  };
  for (std::size_t i = 1; i < burst; ++i)
    EXPECT_GE(began(i) - began(i - 1), 32ms) << "repeat " << i;
  for (std::size_t i = burst; i < w.encode_times.size(); ++i)
    EXPECT_GE(w.encode_times[i] - w.encode_times[i - 1], webrtc::STILL_REPEAT_INTERVAL)
        << "repeat " << i;
  auto polls = std::count_if(w.capture_times.begin(), w.capture_times.end(), [&](auto t) {
    return t > w.encode_times[burst - 1] && t < w.encode_times[burst];
  });
  EXPECT_GE(polls, 10);
  EXPECT_EQ(lines_of(w), (std::vector<std::string>{INIT_LINE, STARTED_LINE}));
}

TEST(VideoLoop, AKeyFrameRequestMakesTheNextEncodeAnIdrOfTheLatestPicture) {
  struct Case {
    const char *what;
    bool desktop_changes;
  };
  for (const Case tc : {Case{"still desktop", false}, Case{"changing desktop", true}}) {
    SCOPED_TRACE(tc.what);
    VideoWorld w;
    w.captures = {WHITE_FRAME};
    if (tc.desktop_changes)
      w.capture_after_script = WHITE_FRAME;
    w.encode_after_script = bytes("f");
    LoopRun run(w);
    run.start();
    // Past the first picture and its repeats: a still desktop now encodes nothing for a while.
    const std::size_t before = 1 + webrtc::REPEATS_AFTER_PICTURE;
    ASSERT_TRUE(w.wait_for([&] { return w.timestamps.size() >= before; }));
    Clock::time_point asked;
    std::size_t encodes_then = 0;
    {
      std::lock_guard lock(w.m);
      w.key_frame_requests = 1;
      asked = Clock::now();
      encodes_then = w.timestamps.size();
    }
    // The key frame comes at most one encode late, then its repeats.
    ASSERT_TRUE(w.wait_for(
        [&] { return w.timestamps.size() >= encodes_then + 2 + webrtc::REPEATS_AFTER_PICTURE; }));
    run.task().abort();
    ASSERT_TRUE(run.wait_end());

    // Exactly one IDR, made at the loop's first look at the track after the request: no more than
    // one capture and one encode were already under way when it came.
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < w.encoded_as_key.size(); ++i)
      if (w.encoded_as_key[i])
        keys.push_back(i);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_LE(keys[0], encodes_then + 1);
    auto captures_between =
        std::count_if(w.capture_times.begin(), w.capture_times.end(),
                      [&](auto t) { return t > asked && t < w.encode_times[keys[0]]; });
    EXPECT_LE(captures_between, 2);
    EXPECT_EQ(w.nv12_frames[keys[0]], WHITE_NV12);
    EXPECT_FALSE(w.encoded_as_repeat[keys[0]]);
    // The key frame is a new picture for the viewer: repeats follow it on a still desktop too.
    EXPECT_GE(w.timestamps.size(), keys[0] + 1 + webrtc::REPEATS_AFTER_PICTURE);
    EXPECT_EQ(w.samples.size(), w.timestamps.size());
  }
}

// Pictures that change in bands, from a padded source: the persistent frame, updated only where the
// view says rows changed, always equals the conversion of the whole current picture.
TEST(VideoLoop, ConvertingTheChangedRowsGivesTheWholePicturesConversion) {
  constexpr std::uint32_t w = 96, h = 64;
  constexpr std::size_t stride = w * 4 + 24;
  std::mt19937 rng(7);
  Bytes screen(stride * h);
  for (auto &b : screen)
    b = static_cast<std::uint8_t>(rng());
  Bytes nv12(qb::nv12_size(w, h), 0);
  struct Band {
    std::uint32_t top, bottom;
  };
  for (const Band &band : {Band{0, h}, Band{10, 12}, Band{62, 64}, Band{0, 2}, Band{20, 40},
                           Band{30, 30}, Band{0, h}}) {
    SCOPED_TRACE("rows " + std::to_string(band.top) + " to " + std::to_string(band.bottom));
    for (std::uint32_t r = band.top; r < band.bottom; ++r)
      for (std::size_t i = 0; i < w * 4; ++i)
        screen[r * stride + i] = static_cast<std::uint8_t>(rng());
    webrtc::convert_changed_rows({screen.data(), stride, band.top, band.bottom}, w, h, nv12);
    Bytes tight;
    for (std::uint32_t r = 0; r < h; ++r)
      tight.insert(tight.end(), screen.begin() + r * stride, screen.begin() + r * stride + w * 4);
    ASSERT_EQ(nv12, qb::bgra_to_nv12(tight, w, h));
  }
}

} // namespace
