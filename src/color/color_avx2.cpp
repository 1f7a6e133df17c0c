// AVX2 form of the conversion: the same separately rounded single-precision steps as the plain
// loops (no fused multiply-add), 32 pixels at a time. Truncation is cvttps; the clamps come from
// the saturating packs, which equal clamp-then-truncate for every value these formulas reach.
#include "color/color_kernels.hpp"

#include <immintrin.h>

namespace qb::color_detail {
namespace {

#define QB_AVX2 __attribute__((target("avx2"), always_inline)) inline

QB_AVX2 void channels(__m256i p, __m256 &b, __m256 &g, __m256 &r) {
  const __m256i green_byte = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1));
  const __m256i red_byte = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1));
  b = _mm256_cvtepi32_ps(_mm256_and_si256(p, _mm256_set1_epi32(0xff)));
  g = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(p, green_byte));
  r = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(p, red_byte));
}

QB_AVX2 __m256i luma(__m256 b, __m256 g, __m256 r) {
  __m256 t = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.587f), g),
                           _mm256_mul_ps(_mm256_set1_ps(0.299f), r));
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.114f), b), t));
}

QB_AVX2 __m256i luma_at(const std::uint8_t *px) {
  __m256 b, g, r;
  channels(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(px)), b, g, r);
  return luma(b, g, r);
}

// The packs work within 128-bit lanes; this puts the four 8-pixel groups back in order.
QB_AVX2 __m256i in_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

QB_AVX2 __m256i pack_bytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  return in_order(_mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d)));
}

// 16 pixels of a block's top row: luma of both 8-pixel groups, Cb and Cr of the 8 blocks (in the
// lane order of shuffle_ps: blocks 0, 1, 4, 5 | 2, 3, 6, 7).
QB_AVX2 void top_row16(const std::uint8_t *px, __m256i &y0, __m256i &y1, __m256i &u, __m256i &v) {
  __m256 b0, g0, r0, b1, g1, r1;
  channels(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(px)), b0, g0, r0);
  channels(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(px + 32)), b1, g1, r1);
  y0 = luma(b0, g0, r0);
  y1 = luma(b1, g1, r1);
  __m256 b = _mm256_shuffle_ps(b0, b1, 0x88), g = _mm256_shuffle_ps(g0, g1, 0x88),
         r = _mm256_shuffle_ps(r0, r1, 0x88);
  const __m256 offset = _mm256_set1_ps(128.0f);
  __m256 tu = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.28886f), g),
                            _mm256_mul_ps(_mm256_set1_ps(-0.14713f), r));
  __m256 uf = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.436f), b), tu), offset);
  __m256 tv = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.51499f), g),
                            _mm256_mul_ps(_mm256_set1_ps(0.615f), r));
  __m256 vf = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.10001f), b), tv), offset);
  u = _mm256_cvttps_epi32(uf);
  v = _mm256_cvttps_epi32(vf);
}

} // namespace

__attribute__((target("avx2"))) void convert_rows_avx2(const std::uint8_t *src,
                                                       std::size_t src_stride, std::uint8_t *y,
                                                       std::uint8_t *uv, std::size_t dst_stride,
                                                       std::size_t width, std::size_t row_pairs) {
  // After the packs each lane holds Cb0..3 Cr0..3 of two sets of blocks; make them pairs.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  std::size_t body = width & ~std::size_t{31};
  for (std::size_t k = 0; k < row_pairs; ++k) {
    const auto [top, bottom, y_top, y_bottom, uv_row] =
        row_pair(src, src_stride, y, uv, dst_stride, k);
    // Both rows in one pass, with the source of the step after next asked for early (see the
    // AVX-512 kernel).
    for (std::size_t c = 0; c < body; c += 32) {
      for (int line = 0; line < 2; ++line) {
        _mm_prefetch(reinterpret_cast<const char *>(top + 4 * c + 256 + 64 * line), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(bottom + 4 * c + 256 + 64 * line), _MM_HINT_T0);
      }
      __m256i y0, y1, y2, y3, u0, v0, u1, v1;
      top_row16(top + 4 * c, y0, y1, u0, v0);
      top_row16(top + 4 * c + 64, y2, y3, u1, v1);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(y_top + c), pack_bytes(y0, y1, y2, y3));
      __m256i q = _mm256_packus_epi16(_mm256_packs_epi32(u0, v0), _mm256_packs_epi32(u1, v1));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(uv_row + c),
                          in_order(_mm256_shuffle_epi8(q, pairs)));
      const std::uint8_t *p = bottom + 4 * c;
      _mm256_storeu_si256(
          reinterpret_cast<__m256i *>(y_bottom + c),
          pack_bytes(luma_at(p), luma_at(p + 32), luma_at(p + 64), luma_at(p + 96)));
    }
  }
  if (body < width) {
    convert_rows_portable(src + 4 * body, src_stride, y + body, uv + body, dst_stride, width - body,
                          row_pairs);
  }
}

} // namespace qb::color_detail
