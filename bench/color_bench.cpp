// BGRA to NV12 at 1920x1080 against libyuv's ARGBToNV12 as the yardstick (other coefficients, same
// planes), medians of many runs.
#include "bench_registry.hpp"
#include "color/color.hpp"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

template <class F> double median_ms(int runs, F &&f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int color_bench(const std::vector<std::string> &) {
  constexpr int w = 1920, h = 1080, runs = 300;
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i)
    bgra[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::size_t sink = 0;
  auto run_ours = [&] {
    auto nv12 = qb::bgra_to_nv12(bgra, w, h);
    sink += nv12[nv12.size() / 3];
  };
  std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{w} * h / 2);
  auto run_libyuv = [&] {
    libyuv::ARGBToNV12(bgra.data(), w * 4, y.data(), w, uv.data(), w, w, h);
    sink += y[y.size() / 3];
  };
  median_ms(20, run_ours);
  median_ms(20, run_libyuv);
  double ours = median_ms(runs, run_ours);
  double theirs = median_ms(runs, run_libyuv);
  std::printf("color: ours %.3f ms, libyuv %.3f ms, ratio %.2f\n", ours, theirs, ours / theirs);
  return sink == 0xdeadbeef ? 1 : 0;
}

} // namespace

QB_BENCH("color", color_bench);
