// BGRA to NV12 at 1920x1080 against libyuv's ARGBToNV12 as the yardstick (other coefficients, same
// planes): both convert the same desktop-like picture into buffers allocated once, timed
// alternately iteration by iteration so that load on the machine falls on both alike.
#include "bench_registry.hpp"
#include "color/color.hpp"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

struct Stats {
  double min, median, max;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms.back()};
}

// A desktop: a gradient wallpaper, a photo, windows with flat fills, title bars and lines of
// text-like glyphs (anti-aliased edges included), and a task bar.
std::vector<std::uint8_t> desktop(int w, int h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  std::mt19937 rng(42);
  auto put = [&](int x, int y, int r, int g, int b) {
    std::uint8_t *p = &px[(std::size_t(y) * w + x) * 4];
    p[0] = static_cast<std::uint8_t>(b), p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(r), p[3] = 255;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      put(x, y, 30 + 40 * y / h, 60 + 50 * y / h, 110 + 80 * x / w);
  }
  // The photo: smooth colour fields with grain.
  std::uniform_int_distribution<int> grain(-6, 6);
  for (int y = 80; y < 560; ++y) {
    for (int x = 1180; x < 1860; ++x) {
      double s = std::sin(x * 0.013) + std::cos(y * 0.021) + std::sin((x + y) * 0.007);
      int r = std::clamp(int(128 + 60 * s) + grain(rng), 0, 255);
      int g = std::clamp(int(110 + 50 * std::cos(x * 0.009 - y * 0.004)) + grain(rng), 0, 255);
      int b = std::clamp(int(90 + 70 * std::sin(y * 0.011)) + grain(rng), 0, 255);
      put(x, y, r, g, b);
    }
  }
  struct Window {
    int x, y, w, h, bg;
  };
  std::uniform_int_distribution<int> ink(0, 99);
  for (Window win : {Window{60, 40, 1000, 700, 255}, Window{400, 500, 900, 480, 240}}) {
    for (int y = win.y; y < win.y + win.h; ++y) {
      for (int x = win.x; x < win.x + win.w; ++x) {
        if (y < win.y + 32) {
          put(x, y, 50, 54, 60);
          continue;
        }
        int bg = win.bg;
        int cell_y = (y - win.y - 40) % 20, cell_x = (x - win.x - 12) % 9;
        bool in_text = x > win.x + 12 && x < win.x + win.w - 40 && y > win.y + 40 && cell_y < 13;
        int v = bg;
        if (in_text && cell_x < 7) {
          int roll = ink(rng);
          // Dark glyph strokes, grey anti-aliasing, and now and then a coloured link.
          v = roll < 28 ? 20 : roll < 40 ? 128 + roll : bg;
          if (roll < 28 && (y / 20) % 7 == 3) {
            put(x, y, 20, 90, 200);
            continue;
          }
        }
        put(x, y, v, v, v);
      }
    }
  }
  for (int y = h - 40; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      put(x, y, 32, 32, 36);
  }
  return px;
}

int color_bench(const std::vector<std::string> &) {
  constexpr int w = 1920, h = 1080, warmup = 20, runs = 300;
  const std::vector<std::uint8_t> bgra = desktop(w, h);
  std::vector<std::uint8_t> ours(qb::nv12_size(w, h));
  std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{w} * h / 2);
  auto run_ours = [&] { qb::bgra_to_nv12(bgra, std::size_t{w} * 4, w, h, ours); };
  auto run_libyuv = [&] {
    libyuv::ARGBToNV12(bgra.data(), w * 4, y.data(), w, uv.data(), w, w, h);
  };
  auto time_ms = [](auto &&f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> ours_ms, libyuv_ms;
  for (int i = 0; i < warmup + runs; ++i) {
    // Alternate which goes first, so neither always runs on the other's warm caches.
    double a, b;
    if (i % 2 == 0) {
      a = time_ms(run_ours);
      b = time_ms(run_libyuv);
    } else {
      b = time_ms(run_libyuv);
      a = time_ms(run_ours);
    }
    if (i >= warmup) {
      ours_ms.push_back(a);
      libyuv_ms.push_back(b);
    }
  }
  Stats o = stats(ours_ms), l = stats(libyuv_ms);
  std::printf("color: %dx%d ours min/median/max %.3f/%.3f/%.3f ms; libyuv ARGBToNV12 "
              "%.3f/%.3f/%.3f ms; ratio %.2f\n",
              w, h, o.min, o.median, o.max, l.min, l.median, l.max, o.median / l.median);
  // Keeps the conversions from being optimised away.
  return ours[ours.size() / 3] == 0xde && y[y.size() / 3] == 0xad ? 2 : 0;
}

} // namespace

QB_BENCH("color", color_bench);
