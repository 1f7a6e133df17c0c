// The X11 capturer against a real private Xvfb, drawn on by a second X client.
#include "core/console.hpp"
#include "platform/desktop_capturer.hpp"
#include "support/console_capture.hpp"
#include "support/xvfb.hpp"

// gtest first: Xlib defines macros such as None that clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qb::create_desktop_capturer;

// Colour channels as plain bytes; with no equality operator here, expect_pixel compares them one
// channel at a time so a failure names the channel.
struct Rgb {
  std::uint8_t r, g, b;
};

// A plain X client that paints rectangles and windows, as an application would.
class Painter {
public:
  // Connects to whatever display DISPLAY names, so each test builds it after its Xvfb; a failed
  // connection throws instead of leaving a null display.
  Painter() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_)
      throw std::runtime_error("painter cannot open the display");
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
  }
  ~Painter() {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  // Packs the colour as a 24-bit TrueColor pixel, red in the high byte, e.g. {0x12, 0x34, 0x56}
  // gives 0x123456.
  static unsigned long pixel(Rgb c) { return (c.r << 16) | (c.g << 8) | c.b; }
  void fill(int x, int y, int w, int h, Rgb c) {
    XSetForeground(dpy_, gc_, pixel(c));
    XFillRectangle(dpy_, root_, gc_, x, y, w, h);
    // XSync waits until the server has carried out the fill; without it the request could still
    // sit in Xlib's buffer when the capturer looks.
    XSync(dpy_, False);
  }
  // A mapped top-level window whose background the server paints on map.
  void open_window(int x, int y, int w, int h, Rgb c) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = pixel(c);
    // Override-redirect keeps a window manager from moving or decorating the window, so it appears
    // exactly at x, y.
    attrs.override_redirect = True;
    Window win = XCreateWindow(dpy_, root_, x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
  }

private:
  Display *dpy_;
  Window root_;
  GC gc_;
};

using qb::test::ConsoleCapture;

// Frames are tight BGRA with no row padding, so pixel (x, y) starts at (y * width + x) * 4 and red
// is the third byte; in a 320-wide frame, (319, 239) starts at 307196, the last four of its 307200
// bytes.
Rgb pixel_at(const std::vector<std::uint8_t> &frame, std::uint32_t width, int x, int y) {
  std::size_t at = (std::size_t(y) * width + x) * 4;
  return {frame[at + 2], frame[at + 1], frame[at + 0]};
}

void expect_pixel(const std::vector<std::uint8_t> &frame, std::uint32_t width, int x, int y,
                  Rgb want) {
  Rgb got = pixel_at(frame, width, x, y);
  EXPECT_EQ(got.r, want.r) << "red at " << x << "," << y;
  EXPECT_EQ(got.g, want.g) << "green at " << x << "," << y;
  EXPECT_EQ(got.b, want.b) << "blue at " << x << "," << y;
}

// The screen is painted before the capturer exists, so only its first capture can show this
// pattern; the lower-right quadrant keeps the base colour.
TEST(X11Capturer, CapturesTheDrawnPatternAsTightBgra) {
  qb::test::Xvfb xvfb("320x240x24");
  Painter painter;
  const Rgb base{0x10, 0x20, 0x30}, red{0xff, 0, 0}, green{0, 0xff, 0}, blue{0, 0, 0xff},
      odd{0x12, 0x34, 0x56};
  painter.fill(0, 0, 320, 240, base);
  painter.fill(0, 0, 160, 120, red);
  painter.fill(160, 0, 160, 120, green);
  painter.fill(0, 120, 160, 120, blue);
  painter.fill(319, 239, 1, 1, odd); // the last pixel: rows must not be shifted or padded

  ConsoleCapture lines;
  auto capturer = create_desktop_capturer();
  ASSERT_TRUE(capturer) << capturer.error().display();
  auto &c = **capturer;
  ASSERT_EQ(c.width(), 320u);
  ASSERT_EQ(c.height(), 240u);
  // The console sink is installed before the capturer is created, so the one success line it
  // prints is caught.
  EXPECT_EQ(lines.lines(), std::vector<std::string>{
                               "Successfully initialized X11 MIT-SHM capture on primary monitor "
                               "(320x240)!"});

  auto frame = c.capture_frame(); // the first capture always returns an image
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_EQ(frame->size(), 320u * 4 * 240);
  struct Probe {
    int x, y;
    Rgb want;
  };
  // Probes sit on both sides of each quadrant boundary (159 against 160, 119 against 120), so a
  // shifted row or column shows up.
  for (const Probe &p : {Probe{0, 0, red}, Probe{159, 119, red}, Probe{160, 0, green},
                         Probe{319, 119, green}, Probe{0, 120, blue}, Probe{159, 239, blue},
                         Probe{160, 120, base}, Probe{318, 239, base}, Probe{319, 239, odd}})
    expect_pixel(*frame, c.width(), p.x, p.y, p.want);
}

TEST(X11Capturer, UnchangedScreenGivesEmptyFramesAndAChangeGivesAFrameAgain) {
  qb::test::Xvfb xvfb("320x240x24");
  Painter painter;
  painter.fill(0, 0, 320, 240, {0, 0, 0});
  ConsoleCapture lines;
  auto capturer = create_desktop_capturer();
  ASSERT_TRUE(capturer) << capturer.error().display();
  auto &c = **capturer;
  // Takes the initial full frame, so that the empty captures that follow can only mean nothing
  // changed.
  ASSERT_TRUE(c.capture_frame().value().size() > 0);

  // An empty vector is a success that reports no change; three in a row show that damage is not
  // reported again once taken.
  auto expect_empty = [&] {
    for (int i = 0; i < 3; ++i) {
      auto f = c.capture_frame();
      ASSERT_TRUE(f) << f.error().display();
      EXPECT_TRUE(f->empty()) << "capture " << i << " of an unchanged screen";
    }
  };
  expect_empty();

  painter.fill(100, 100, 10, 10, {0xaa, 0xbb, 0xcc}); // drawing on the root window
  auto drawn = c.capture_frame();
  ASSERT_TRUE(drawn) << drawn.error().display();
  ASSERT_EQ(drawn->size(), 320u * 4 * 240);
  expect_pixel(*drawn, 320, 105, 105, {0xaa, 0xbb, 0xcc});
  expect_empty();

  // A window mapped by another client counts as a change, just as drawing on the root does.
  painter.open_window(200, 20, 30, 30, {0x01, 0x80, 0xfe}); // another client's window appears
  auto mapped = c.capture_frame();
  ASSERT_TRUE(mapped) << mapped.error().display();
  ASSERT_EQ(mapped->size(), 320u * 4 * 240);
  expect_pixel(*mapped, 320, 215, 35, {0x01, 0x80, 0xfe});
  // The earlier rectangle is still there: a frame after a change holds the whole screen, not only
  // the damaged area.
  expect_pixel(*mapped, 320, 105, 105, {0xaa, 0xbb, 0xcc});
  expect_empty();
}

// Only the damaged rows are fetched, yet the view always holds the whole current screen: it must
// match what a new capturer sees, and its changed rows must cover the drawing, on even rows.
TEST(X11Capturer, ViewFetchesTheDamagedRowsAndStillHoldsTheWholeScreen) {
  qb::test::Xvfb xvfb("320x240x24");
  Painter painter;
  painter.fill(0, 0, 320, 240, {0x40, 0x40, 0x40});
  auto capturer = create_desktop_capturer();
  ASSERT_TRUE(capturer) << capturer.error().display();
  auto &c = **capturer;
  auto first = c.capture_view();
  ASSERT_TRUE(first) << first.error().display();
  // The first view reports every row as changed; changed_bottom is exclusive, so 240 covers the
  // last row.
  EXPECT_EQ(first->changed_top, 0u);
  EXPECT_EQ(first->changed_bottom, 240u);

  struct Draw {
    int x, y, w, h;
    int second_y; // another rectangle's row, or -1
  };
  int shade = 0;
  // Cases: a band starting on odd row 101, the top row, the bottom row, two rectangles far apart,
  // and the whole screen.
  for (const Draw &d : {Draw{10, 101, 20, 3, -1}, Draw{300, 0, 20, 1, -1}, Draw{0, 239, 320, 1, -1},
                        Draw{50, 20, 8, 8, 200}, Draw{0, 0, 320, 240, -1}}) {
    SCOPED_TRACE("rectangle at row " + std::to_string(d.y));
    // Each round draws a new colour (shade 37, 74 and so on up to 185), so every fill really
    // changes pixels.
    shade += 37;
    const Rgb colour{std::uint8_t(shade), std::uint8_t(255 - shade), 0x5a};
    painter.fill(d.x, d.y, d.w, d.h, colour);
    if (d.second_y >= 0)
      painter.fill(d.x, d.second_y, d.w, d.h, colour);
    auto view = c.capture_view();
    ASSERT_TRUE(view) << view.error().display();
    // Exclusive bottom of the lowest drawing; for the pair at rows 20 and 200 with height 8 it is
    // 208, so the band must span 20 to 208 along with the untouched rows between.
    const int last = (d.second_y >= 0 ? d.second_y : d.y) + d.h;
    // Bounds rounded out to even rows: the band at rows 101 to 103 must give a top of at most 100
    // and a bottom of at least 104.
    EXPECT_EQ(view->changed_top % 2, 0u);
    EXPECT_EQ(view->changed_bottom % 2, 0u);
    EXPECT_LE(view->changed_top, std::uint32_t(d.y));
    EXPECT_GE(view->changed_bottom, std::uint32_t(last));
    EXPECT_LE(view->changed_bottom, 240u);
    // Every case except the full-screen one must leave the band short of all 240 rows.
    if (d.h < 10) {
      EXPECT_LT(view->changed_bottom - view->changed_top, 240u) << "only the damaged band";
    }

    // A new capturer's first frame is the reference for the whole screen; view rows lie stride
    // bytes apart while frame rows lie 320 * 4 apart.
    auto fresh = create_desktop_capturer();
    ASSERT_TRUE(fresh) << fresh.error().display();
    auto whole = (*fresh)->capture_frame();
    ASSERT_TRUE(whole) << whole.error().display();
    for (int row = 0; row < 240; ++row)
      ASSERT_EQ(0, std::memcmp(view->pixels + std::size_t(row) * view->stride,
                               whole->data() + std::size_t(row) * 320 * 4, 320 * 4))
          << "row " << row;
    // The view took the damage, so a frame captured right after it reports no change.
    auto copy = c.capture_frame();
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_TRUE(copy->empty()) << "the view took the damage";
  }
}

// 1279x719 is cropped to 1278x718, dropping the last column and row; the 3x3 mark at 1276..1278,
// 716..718 still reaches the cropped corner.
TEST(X11Capturer, OddSizedScreenIsCroppedToEven) {
  qb::test::Xvfb xvfb("1279x719x24");
  Painter painter;
  painter.fill(0, 0, 1279, 719, {0x40, 0x40, 0x40});
  painter.fill(1276, 716, 3, 3, {0xf0, 0x0f, 0x77});
  ConsoleCapture lines;
  auto capturer = create_desktop_capturer();
  ASSERT_TRUE(capturer) << capturer.error().display();
  auto &c = **capturer;
  EXPECT_EQ(c.width(), 1278u);
  EXPECT_EQ(c.height(), 718u);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{
                               "Successfully initialized X11 MIT-SHM capture on primary monitor "
                               "(1278x718)!"});
  auto frame = c.capture_frame();
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_EQ(frame->size(), 1278u * 4 * 718);
  // Pixel (1277, 717) is the cropped frame's last pixel and lies inside the mark; (1275, 715) lies
  // just outside it.
  expect_pixel(*frame, 1278, 1277, 717, {0xf0, 0x0f, 0x77});
  expect_pixel(*frame, 1278, 1275, 715, {0x40, 0x40, 0x40});
}

// The server is held in a unique_ptr so it can be destroyed mid-test; reaching the end of the test
// is itself the check that the process lived on.
TEST(X11Capturer, LosingTheServerGivesAnErrorOnEveryLaterCaptureAndDoesNotEndTheProcess) {
  ConsoleCapture lines;
  auto xvfb = std::make_unique<qb::test::Xvfb>("64x64x24");
  auto capturer = create_desktop_capturer();
  ASSERT_TRUE(capturer) << capturer.error().display();
  ASSERT_TRUE((*capturer)->capture_frame());
  xvfb.reset(); // the server goes away
  for (int i = 0; i < 3; ++i) {
    auto frame = (*capturer)->capture_frame();
    ASSERT_FALSE(frame) << "capture " << i;
    EXPECT_EQ(frame.error().display(), "Connection to the X display was lost");
  }
  // The capturer is destroyed after its server is gone, so its teardown must also cope with the
  // lost connection.
  capturer->reset();
}

TEST(X11Capturer, MissingDisplayOrExtensionIsATextError) {
  struct Case {
    const char *what;
    std::vector<std::string> xvfb; // empty: no server at all
    const char *display;           // used when there is no server; nullptr unsets DISPLAY
    std::string error;
  };
  const std::vector<Case> cases{
      {"DISPLAY unset", {}, nullptr, "No X display: DISPLAY is not set"},
      {"no server", {}, ":64999", "Failed to open X display :64999"},
      {"no MIT-SHM",
       {"-screen", "0", "64x64x24", "-extension", "MIT-SHM"},
       nullptr,
       "has no MIT-SHM extension"},
      {"no DAMAGE",
       {"-screen", "0", "64x64x24", "-extension", "DAMAGE"},
       nullptr,
       "has no DAMAGE extension"},
      {"16-bit screen",
       {"-screen", "0", "64x64x16"},
       nullptr,
       "Unsupported X screen format (depth 16): need 24-bit TrueColor"},
  };
  // A case either starts a server or sets DISPLAY itself; Xvfb's -extension argument switches that
  // extension off.
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::unique_ptr<qb::test::Xvfb> server;
    if (!tc.xvfb.empty())
      server = std::make_unique<qb::test::Xvfb>(tc.xvfb);
    else if (tc.display)
      setenv("DISPLAY", tc.display, 1);
    else
      unsetenv("DISPLAY");
    ConsoleCapture lines;
    auto capturer = create_desktop_capturer();
    ASSERT_FALSE(capturer);
    // Matched as a substring, since only part of each message is fixed here.
    EXPECT_NE(capturer.error().display().find(tc.error), std::string::npos)
        << capturer.error().display();
    // Failures are returned as errors, and nothing is printed.
    EXPECT_TRUE(lines.lines().empty());
  }
}

} // namespace
