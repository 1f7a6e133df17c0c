// The video task's work for one frame: capture of a changing 1920x1080 X screen, conversion to NV12
// and H.264 encoding, timed separately over 300 frames.
#include "bench_registry.hpp"
#include "color/color.hpp"
#include "core/console.hpp"
#include "encoder/h264_encoder.hpp"
#include "platform/desktop_capturer.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int FRAMES = 300;
constexpr std::uint32_t FPS = 30;
constexpr std::uint32_t BITRATE = 2'500'000;

// A scrolling text window with a box moving over it: every frame changes much of the screen, the
// way a viewer scrolling a document does.
class ScrollingText {
public:
  explicit ScrollingText(Display *dpy) : dpy_(dpy) {
    int screen = DefaultScreen(dpy);
    root_ = RootWindow(dpy, screen);
    width_ = DisplayWidth(dpy, screen);
    height_ = DisplayHeight(dpy, screen);
    gc_ = XCreateGC(dpy, root_, 0, nullptr);
    font_ = XLoadQueryFont(dpy, "fixed");
    if (font_)
      XSetFont(dpy, gc_, font_->fid);
  }
  ~ScrollingText() {
    if (font_)
      XFreeFont(dpy_, font_);
    XFreeGC(dpy_, gc_);
  }

  void draw(int frame) {
    const int line_height = 14, scroll = 3 * frame;
    XSetForeground(dpy_, gc_, 0xf4f4f4);
    XFillRectangle(dpy_, root_, gc_, 0, 0, width_, height_);
    XSetForeground(dpy_, gc_, 0x202020);
    int first = scroll / line_height;
    for (int y = -(scroll % line_height) + line_height, n = first; y < height_ + line_height;
         y += line_height, ++n) {
      std::string text = "line " + std::to_string(n) + ": ";
      for (int k = 0; k < 24; ++k)
        text += "word" + std::to_string((n * 31 + k * 7) % 997) + " ";
      XDrawString(dpy_, root_, gc_, 8, y, text.data(), static_cast<int>(text.size()));
    }
    XSetForeground(dpy_, gc_, 0x3080e0);
    XFillRectangle(dpy_, root_, gc_, (frame * 11) % (width_ - 200), (frame * 7) % (height_ - 150),
                   200, 150);
    XSync(dpy_, False);
  }

private:
  Display *dpy_;
  Window root_;
  int width_, height_;
  GC gc_;
  XFontStruct *font_ = nullptr;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

int run_pipeline(const std::vector<std::string> &) {
  qb::set_console_sink([](std::string_view) {}); // only the result line goes to stdout
  std::unique_ptr<qb::test::Xvfb> xvfb;
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    xvfb = std::make_unique<qb::test::Xvfb>("1920x1080x24");

  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "pipeline: cannot open the X display\n");
    return 1;
  }
  auto painter = std::make_unique<ScrollingText>(dpy);
  painter->draw(0);

  auto capturer = qb::create_desktop_capturer();
  if (!capturer) {
    std::fprintf(stderr, "pipeline: %s\n", capturer.error().display().c_str());
    return 1;
  }
  const auto width = (*capturer)->width(), height = (*capturer)->height();
  auto encoder = qb::H264Encoder::create(width, height, FPS, BITRATE);
  if (!encoder) {
    std::fprintf(stderr, "pipeline: %s\n", encoder.error().display().c_str());
    return 1;
  }

  std::vector<double> capture_ms, convert_ms, encode_ms, total_ms;
  std::size_t encoded_bytes = 0;
  std::int64_t timestamp = 0;
  for (int i = 0; i < FRAMES; ++i) {
    painter->draw(i + 1);
    auto t0 = std::chrono::steady_clock::now();
    auto frame = (*capturer)->capture_frame();
    double capture = ms_since(t0);
    if (!frame || frame->empty()) {
      std::fprintf(stderr, "pipeline: frame %d: %s\n", i,
                   frame ? "no new image" : frame.error().display().c_str());
      return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    auto nv12 = qb::bgra_to_nv12(*frame, width, height);
    double convert = ms_since(t1);
    auto t2 = std::chrono::steady_clock::now();
    auto out = (*encoder)->encode(nv12, timestamp);
    double encode = ms_since(t2);
    if (!out) {
      std::fprintf(stderr, "pipeline: frame %d: %s\n", i, out.error().display().c_str());
      return 1;
    }
    encoded_bytes += out->size();
    timestamp += 330'000;
    capture_ms.push_back(capture);
    convert_ms.push_back(convert);
    encode_ms.push_back(encode);
    total_ms.push_back(capture + convert + encode);
  }
  painter.reset();
  XCloseDisplay(dpy);
  qb::set_console_sink({});

  std::printf("pipeline: capture %.2f ms, convert %.2f ms, encode %.2f ms, total %.2f ms per frame "
              "(budget 33 ms)\n",
              median(capture_ms), median(convert_ms), median(encode_ms), median(total_ms));
  std::fprintf(stderr, "pipeline: %ux%u, %d frames, %.1f kbit/s at 30 fps\n", width, height, FRAMES,
               encoded_bytes * 8.0 * 30 / FRAMES / 1000);
  return 0;
}

QB_BENCH("pipeline", run_pipeline);

} // namespace
