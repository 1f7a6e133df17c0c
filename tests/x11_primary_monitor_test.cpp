// Capture and pointer on an X screen of two monitors whose primary one is on the right, so its
// corner is not the screen's: the picture and the pointer must both use the primary's rectangle.
#include "core/console.hpp"
#include "platform/desktop_capturer.hpp"
#include "support/xorg_dummy.hpp"
#include "webrtc/remote_input.hpp"

// gtest first: Xlib defines macros such as None that clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {
namespace {

constexpr int PRIMARY_X = 1920; // the primary monitor's left edge on the screen

struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb &, const Rgb &) = default;
};

class TwoMonitors : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test::XorgDummy::unavailable_reason(); !why.empty())
      GTEST_SKIP() << why;
    server.emplace(3840, 1080);
    // Two outputs side by side, the right one primary. One call: a mode set alone would shrink
    // the screen to fit the outputs again. The pointer can reach only pixels that some output
    // shows, so both monitors are real outputs rather than bare RandR monitors.
    server->xrandr({"--addmode", "DUMMY1", "1920x1080"});
    server->xrandr({"--fb", "3840x1080", "--output", "DUMMY0", "--mode", "1920x1080", "--pos",
                    "0x0", "--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0",
                    "--primary"});
    dpy = XOpenDisplay(nullptr);
    ASSERT_TRUE(dpy);
    gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  }
  void TearDown() override {
    if (dpy) {
      XFreeGC(dpy, gc);
      XCloseDisplay(dpy);
    }
  }

  void fill(int x, int y, int w, int h, Rgb c) {
    XSetForeground(dpy, gc, (c.r << 16) | (c.g << 8) | c.b);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, w, h);
    XSync(dpy, False);
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  std::optional<test::XorgDummy> server;
  Display *dpy = nullptr;
  GC gc{};
};

Rgb pixel_at(const std::vector<std::uint8_t> &frame, std::uint32_t width, int x, int y) {
  std::size_t at = (std::size_t(y) * width + x) * 4;
  return {frame[at + 2], frame[at + 1], frame[at + 0]};
}

TEST_F(TwoMonitors, CapturerShowsThePrimaryMonitorFromItsOwnCorner) {
  const Rgb left{0xff, 0, 0}, right{0, 0xff, 0}, mark{0x12, 0x34, 0x56}, later{0xab, 0xcd, 0xef};
  fill(0, 0, PRIMARY_X, 1080, left);
  fill(PRIMARY_X, 0, 1920, 1080, right);
  fill(PRIMARY_X + 10, 20, 4, 4, mark);
  fill(3839, 1079, 1, 1, mark); // the primary's last pixel

  std::vector<std::string> lines;
  std::mutex m;
  set_console_sink([&](std::string_view l) {
    std::lock_guard lock(m);
    lines.emplace_back(l);
  });
  auto capturer = create_desktop_capturer();
  set_console_sink({});
  ASSERT_TRUE(capturer) << capturer.error().display();
  auto &c = **capturer;
  ASSERT_EQ(c.width(), 1920u);
  ASSERT_EQ(c.height(), 1080u);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Successfully initialized X11 MIT-SHM capture on primary monitor "
                       "(1920x1080)!"});

  auto frame = c.capture_frame();
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_EQ(frame->size(), 1920u * 4 * 1080);
  struct Probe {
    int x, y;
    Rgb want;
  };
  for (const Probe &p : {Probe{0, 0, right}, Probe{9, 20, right}, Probe{10, 20, mark},
                         Probe{13, 23, mark}, Probe{1918, 1079, right}, Probe{1919, 1079, mark}})
    EXPECT_EQ(pixel_at(*frame, 1920, p.x, p.y), p.want) << "at " << p.x << "," << p.y;

  // Drawing on the other monitor changes nothing the viewer sees.
  fill(100, 100, 50, 50, later);
  for (int i = 0; i < 3; ++i) {
    auto f = c.capture_frame();
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_TRUE(f->empty()) << "capture " << i << " after drawing off the primary monitor";
  }
  fill(PRIMARY_X + 100, 100, 50, 50, later);
  auto drawn = c.capture_frame();
  ASSERT_TRUE(drawn) << drawn.error().display();
  ASSERT_EQ(drawn->size(), 1920u * 4 * 1080);
  EXPECT_EQ(pixel_at(*drawn, 1920, 120, 120), later);
}

TEST_F(TwoMonitors, PointerMovesLandOnThePrimaryMonitor) {
  auto made = create_input_simulator();
  ASSERT_TRUE(made) << made.error().display();
  auto size = (*made)->get_main_display_size();
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, (std::pair{1920, 1080}));

  // Pixels of the primary monitor, and points off it, which are passed on as they are.
  const std::pair<std::pair<int, int>, std::pair<int, int>> pixels[] = {
      {{0, 0}, {PRIMARY_X, 0}},
      {{1919, 1079}, {PRIMARY_X + 1919, 1079}},
      {{-100, 5}, {PRIMARY_X - 100, 5}},
  };
  for (auto [to, seen] : pixels) {
    ASSERT_TRUE((*made)->simulate_mouse_move(to.first, to.second));
    EXPECT_EQ(pointer(), seen) << to.first << "," << to.second;
  }

  // The viewer's fractions of the picture, through the input channel's handler.
  InputHandle input = make_input_handle(std::move(*made));
  const std::pair<const char *, std::pair<int, int>> moves[] = {
      {R"({"type":"mousemove","x":0.5,"y":0.5})", {PRIMARY_X + 960, 540}},
      {R"({"type":"mousemove","x":0,"y":0})", {PRIMARY_X, 0}},
      {R"({"type":"mousemove","x":0.99999,"y":0.99999})", {PRIMARY_X + 1919, 1079}},
      {R"({"type":"mousemove","x":0.25,"y":0.1})", {PRIMARY_X + 480, 108}},
  };
  for (auto [json, seen] : moves) {
    auto job = handle_input_message(input, std::string(json));
    rt::block_on(std::move(job));
    EXPECT_EQ(pointer(), seen) << json;
  }
}

} // namespace
} // namespace qb
