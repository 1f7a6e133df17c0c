// H.264 encoding of a 1920x1080 desktop-like picture that changes every frame (a 1000x700 window of
// text lines scrolling on a smooth background, and a moving coloured box), 300 frames at 30 fps and
// 2.5 Mbit/s.
// quillbeam-bench encoder [preset [threads [psnr [abr]]]]: median ms per frame and bytes per frame.
#include "bench_registry.hpp"
#include "core/console.hpp"
#include "encoder/x264_encoder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t width = 1920, height = 1080, frames = 300;
constexpr std::uint32_t win_left = 300, win_top = 200, win_width = 1000, win_height = 700;

// A page of "text": glyphs from a set of 48 fixed 8x14 bitmaps, dark on white, 24-pixel lines.
std::vector<std::uint8_t> make_page(std::uint32_t rows) {
  std::mt19937 rng(1);
  std::vector<std::array<std::uint8_t, 8 * 14>> glyphs(48);
  for (auto &g : glyphs) {
    for (auto &px : g)
      px = (rng() % 3 == 0) ? 40 : 235;
  }
  std::vector<std::uint8_t> page(std::size_t{width} * rows, 235);
  for (std::uint32_t line = 0; line + 24 <= rows; line += 24) {
    for (std::uint32_t x = 20; x + 30 < win_width; x += 10) {
      if (rng() % 6 == 0)
        continue; // a space
      const auto &g = glyphs[rng() % glyphs.size()];
      for (std::uint32_t r = 0; r < 14; ++r) {
        for (std::uint32_t c = 0; c < 8; ++c)
          page[std::size_t{line + 5 + r} * width + x + c] = g[r * 8 + c];
      }
    }
  }
  return page;
}

int encoder_bench(const std::vector<std::string> &args) {
  qb::X264Tuning tuning;
  if (args.size() > 0)
    tuning.preset = args[0];
  if (args.size() > 1)
    tuning.threads = std::stoi(args[1]);
  // "psnr" as third argument: also the mean PSNR (x264 then spends time measuring it).
  double psnr_sum = 0;
  bool psnr = args.size() > 2 && args[2] == "psnr";
  // "abr" as fourth argument: x264's own rate control (constant quality under its VBV) instead of
  // ours.
  if (args.size() > 3 && args[3] == "abr")
    tuning.own_rate_control = false;
  if (psnr) {
    tuning.measure_psnr = true;
    tuning.on_frame = [&](const qb::X264FrameStats &s) { psnr_sum += s.psnr; };
  }
  qb::set_console_sink([](std::string_view) {});
  auto encoder = qb::create_x264_encoder(width, height, 30, 2'500'000, tuning);
  qb::set_console_sink({});
  if (!encoder) {
    std::printf("encoder: %s\n", encoder.error().display().c_str());
    return 1;
  }
  auto page = make_page(win_height + 2 * frames);
  std::vector<std::uint8_t> nv12(std::size_t{width} * height * 3 / 2);
  std::vector<double> ms;
  std::size_t bytes = 0, first = 0;
  for (std::uint32_t f = 0; f < frames; ++f) {
    // The window scrolls two pixel rows per frame; a box moves across the chroma plane.
    for (std::uint32_t r = 0; r < height; ++r) {
      std::uint8_t *row = nv12.data() + std::size_t{r} * width;
      for (std::uint32_t c = 0; c < width; ++c)
        row[c] = static_cast<std::uint8_t>(60 + (r + c) / 32);
      if (r >= win_top && r < win_top + win_height) {
        std::copy_n(page.begin() + std::size_t{r - win_top + 2 * f} * width, win_width,
                    row + win_left);
      }
    }
    std::uint8_t *uv = nv12.data() + std::size_t{width} * height;
    std::fill(uv, uv + std::size_t{width} * height / 2, 128);
    std::uint32_t bx = (f * 6) % (width - 200);
    for (std::uint32_t r = 100; r < 200; ++r) {
      for (std::uint32_t c = bx; c < bx + 200; c += 2) {
        uv[std::size_t{r} * width + c] = 60;
        uv[std::size_t{r} * width + c + 1] = 200;
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    auto out = (*encoder)->encode(nv12, std::int64_t{f} * 333'333);
    auto t1 = std::chrono::steady_clock::now();
    if (!out) {
      std::printf("encoder: %s\n", out.error().display().c_str());
      return 1;
    }
    if (f == 0)
      first = out->size();
    bytes += out->size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("encoder: preset %s, threads %d: median %.2f ms, p90 %.2f ms per frame, %.1f KB per "
              "frame (%.2f Mbit/s), first frame %.1f KB\n",
              tuning.preset.c_str(), tuning.threads, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
              bytes / 1000.0 / frames, bytes * 8.0 * 30 / frames / 1e6, first / 1000.0);
  if (psnr)
    std::printf("encoder: mean PSNR %.2f dB\n", psnr_sum / frames);
  return 0;
}

} // namespace

QB_BENCH("encoder", encoder_bench);
