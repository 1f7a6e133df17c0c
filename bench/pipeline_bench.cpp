// The video task's work for one frame: capture of a changing X screen (1920x1080 unless
// `--size WxH` says otherwise), conversion to NV12 into the reused frame and H.264 encoding, timed
// separately over 300 frames, the way the video loop does them.
#include "bench_registry.hpp"
#include "color/color.hpp"
#include "core/console.hpp"
#include "encoder/h264_encoder.hpp"
#include "encoder/x264_encoder.hpp"
#include "platform/desktop_capturer.hpp"
#include "support/xvfb.hpp"
#include "webrtc/video_loop.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// CPU time of the whole process (the encoder's slice threads included), in ms: on a loaded machine
// the wall clock also counts the time other programs held the cores.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// N from `--threads N`: the encoder's threads instead of its default for the size; 0 when absent.
int threads_argument(const std::vector<std::string> &args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--threads")
      return std::atoi(args[i + 1].c_str());
  return 0;
}

// S from `--x264 S`: extra encoder settings ("name=value:..."); empty when absent.
std::string x264_argument(const std::vector<std::string> &args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--x264")
      return args[i + 1];
  return {};
}

// "WxH" from `--size WxH`, `--size=WxH` or a bare "WxH"; empty when none is given.
std::string size_argument(const std::vector<std::string> &args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size())
      return args[i + 1];
    if (args[i].rfind("--size=", 0) == 0)
      return args[i].substr(7);
    if (args[i].find('x') != std::string::npos && args[i][0] != '-' &&
        (i == 0 || (args[i - 1] != "--threads" && args[i - 1] != "--x264")))
      return args[i];
  }
  return {};
}

int run_pipeline(const std::vector<std::string> &args) {
  const std::string size = size_argument(args);
  unsigned want_w = 0, want_h = 0;
  if (!size.empty() &&
      (std::sscanf(size.c_str(), "%ux%u", &want_w, &want_h) != 2 || want_w < 256 || want_h < 256)) {
    std::fprintf(stderr, "usage: quillbeam-bench pipeline [--size WxH] [--threads N] [--x264 "
                         "name=value:...] [--x264-abr]\n");
    return 2;
  }
  qb::set_console_sink([](std::string_view) {}); // only the result line goes to stdout
  std::unique_ptr<qb::test::Xvfb> xvfb;
  const char *display = std::getenv("DISPLAY");
  if (!size.empty() || !display || !*display)
    xvfb =
        std::make_unique<qb::test::Xvfb>((size.empty() ? std::string("1920x1080") : size) + "x24");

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
  auto tuning = qb::default_x264_tuning(width, height);
  if (int threads = threads_argument(args); threads > 0)
    tuning.threads = threads;
  tuning.options = x264_argument(args);
  if (std::find(args.begin(), args.end(), "--x264-abr") != args.end())
    tuning.own_rate_control = false;
  auto encoder = qb::create_x264_encoder(width, height, FPS, BITRATE, tuning);
  if (!encoder) {
    std::fprintf(stderr, "pipeline: %s\n", encoder.error().display().c_str());
    return 1;
  }

  std::vector<std::uint8_t> nv12(qb::nv12_size(width, height));
  std::vector<double> capture_ms, convert_ms, encode_ms, total_ms, cpu_ms;
  std::size_t encoded_bytes = 0;
  std::int64_t timestamp = 0;
  for (int i = 0; i < FRAMES; ++i) {
    painter->draw(i + 1);
    const double cpu0 = process_cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    auto frame = (*capturer)->capture_view();
    double capture = ms_since(t0);
    if (!frame || frame->unchanged()) {
      std::fprintf(stderr, "pipeline: frame %d: %s\n", i,
                   frame ? "no new image" : frame.error().display().c_str());
      return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    qb::webrtc::convert_changed_rows(*frame, width, height, nv12);
    double convert = ms_since(t1);
    auto t2 = std::chrono::steady_clock::now();
    auto out = (*encoder)->encode(nv12, timestamp);
    double encode = ms_since(t2);
    cpu_ms.push_back(process_cpu_ms() - cpu0);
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

  std::printf("pipeline: %ux%u capture %.2f ms, convert %.2f ms, encode %.2f ms, total %.2f ms per "
              "frame (budget 33 ms); cpu %.2f ms\n",
              width, height, median(capture_ms), median(convert_ms), median(encode_ms),
              median(total_ms), median(cpu_ms));
  std::sort(total_ms.begin(), total_ms.end());
  std::fprintf(stderr,
               "pipeline: %d encoder threads, %d frames, total min %.2f / p90 %.2f / max %.2f ms, "
               "%.1f kbit/s\n",
               tuning.threads, FRAMES, total_ms.front(), total_ms[total_ms.size() * 9 / 10],
               total_ms.back(), encoded_bytes * 8.0 * 30 / FRAMES / 1000);
  return 0;
}

QB_BENCH("pipeline", run_pipeline);

} // namespace
