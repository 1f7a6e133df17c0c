// Built with -O3 -ffp-contract=off: the loops below vectorise, and every product and sum stays a
// separately rounded single-precision operation (a fused multiply-add changes hundreds of luma
// values), so each vector width gives the same bytes as the plain scalar steps.
#include "color/color.hpp"
#include "color/color_kernels.hpp"

#include <algorithm>
#include <cstring>

namespace qb {
namespace color_detail {
namespace {

constexpr float y_b = 0.114f, y_g = 0.587f, y_r = 0.299f;
constexpr float u_b = 0.436f, u_g = -0.28886f, u_r = -0.14713f;
constexpr float v_b = -0.10001f, v_g = -0.51499f, v_r = 0.615f;

// Clamping to [0, 255] and then truncating equals truncating and then clamping the integer, for
// every value these formulas reach (|x| < 2^31); the integer form vectorises into min/max and
// packs.
inline std::uint8_t clamp_to_byte(float x) {
  std::int32_t i = static_cast<std::int32_t>(x);
  i = i < 0 ? 0 : i;
  i = i > 255 ? 255 : i;
  return static_cast<std::uint8_t>(i);
}

inline std::uint32_t pixel_at(const std::uint8_t *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Channels go through int32 so the conversion to float is a signed one, which SSE/AVX have.
inline float blue(std::uint32_t p) {
  return static_cast<float>(static_cast<std::int32_t>(p & 0xff));
}
inline float green(std::uint32_t p) {
  return static_cast<float>(static_cast<std::int32_t>((p >> 8) & 0xff));
}
inline float red(std::uint32_t p) {
  return static_cast<float>(static_cast<std::int32_t>((p >> 16) & 0xff));
}

inline void luma_row(const std::uint8_t *__restrict src, std::uint8_t *__restrict dst,
                     std::size_t width) {
  for (std::size_t c = 0; c < width; ++c) {
    std::uint32_t p = pixel_at(src + 4 * c);
    float b = blue(p), g = green(p), r = red(p);
    float t = y_g * g + y_r * r;
    // The weights are positive and sum to 1, so luma lies in [0, 256) and its clamp is a no-op.
    dst[c] = static_cast<std::uint8_t>(static_cast<std::int32_t>(y_b * b + t));
  }
}

// One Cb, Cr pair per block, from the block's top-left pixel alone.
inline void chroma_row(const std::uint8_t *__restrict src, std::uint8_t *__restrict dst,
                       std::size_t blocks) {
  for (std::size_t j = 0; j < blocks; ++j) {
    std::uint32_t p = pixel_at(src + 8 * j);
    float b = blue(p), g = green(p), r = red(p);
    float tu = u_g * g + u_r * r;
    float u = (u_b * b + tu) + 128.0f;
    float tv = v_g * g + v_r * r;
    float v = (v_b * b + tv) + 128.0f;
    std::uint16_t pair = static_cast<std::uint16_t>(clamp_to_byte(u) | (clamp_to_byte(v) << 8));
    std::memcpy(dst + 2 * j, &pair, 2);
  }
}

} // namespace

void convert_rows_portable(const std::uint8_t *src, std::size_t src_stride, std::uint8_t *y,
                           std::uint8_t *uv, std::size_t dst_stride, std::size_t width,
                           std::size_t row_pairs) {
  for (std::size_t k = 0; k < row_pairs; ++k) {
    const std::uint8_t *top = src + 2 * k * src_stride;
    luma_row(top, y + 2 * k * dst_stride, width);
    luma_row(top + src_stride, y + (2 * k + 1) * dst_stride, width);
    chroma_row(top, uv + k * dst_stride, width / 2);
  }
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

RowsKernel best_kernel() {
  if (cpu_has_avx512() && cpu_has_avx2())
    return convert_rows_avx512;
  if (cpu_has_avx2())
    return convert_rows_avx2;
  return convert_rows_portable;
}

} // namespace color_detail

std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
  std::size_t w = width & ~1u, h = height & ~1u;
  return w * h + w * h / 2;
}

std::size_t bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride,
                         std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> nv12) {
  static const color_detail::RowsKernel kernel = color_detail::best_kernel();
  std::size_t w = width & ~1u, h = height & ~1u;
  if (w == 0 || h == 0 || nv12.size() < nv12_size(width, height) || stride < w * 4)
    return 0;
  // Only row pairs that the input holds in full are converted; a row needs its w pixels only, so
  // the padding after the last row may be missing.
  std::size_t rows = bgra.size() < w * 4 ? 0 : std::min(h, (bgra.size() - w * 4) / stride + 1);
  rows &= ~std::size_t{1};
  if (rows != 0)
    kernel(bgra.data(), stride, nv12.data(), nv12.data() + w * h, w, w, rows / 2);
  return rows;
}

std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<std::uint8_t> out(nv12_size(width, height));
  bgra_to_nv12(bgra, std::size_t{width} * 4, width, height, out);
  return out;
}

} // namespace qb
