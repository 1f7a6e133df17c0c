// AVX-512 form of the conversion: the same separately rounded single-precision steps as the plain
// loops (no fused multiply-add), 64 pixels of both rows of a block row per step, so each source
// row is read once. Truncation is cvttps; the clamps come from the saturating packs.
#include "color/color_kernels.hpp"

// GCC 12 warns about the undefined first operand inside its own AVX-512 headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace qb::color_detail {
namespace {

#define QB_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

struct Channels {
  __m512 b, g, r;
};

// Green and red move down with a byte shuffle: one instruction each instead of a shift and a mask.
QB_AVX512 Channels channels(__m512i p) {
  const __m512i green = _mm512_broadcast_i32x4(
      _mm_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1));
  const __m512i red = _mm512_broadcast_i32x4(
      _mm_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1));
  return {_mm512_cvtepi32_ps(_mm512_and_si512(p, _mm512_set1_epi32(0xff))),
          _mm512_cvtepi32_ps(_mm512_shuffle_epi8(p, green)),
          _mm512_cvtepi32_ps(_mm512_shuffle_epi8(p, red))};
}

QB_AVX512 __m512i luma(Channels c) {
  __m512 t = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.587f), c.g),
                           _mm512_mul_ps(_mm512_set1_ps(0.299f), c.r));
  return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.114f), c.b), t));
}

QB_AVX512 __m512i load(const std::uint8_t *p) { return _mm512_loadu_si512(p); }

// The kernel outruns the hardware prefetchers on a busy memory bus; asking for the step after next
// (two steps of 256 bytes ahead, of both rows) took a fifth off a 1080p frame in trials.
QB_AVX512 void prefetch_ahead(const std::uint8_t *p) {
  for (int line = 0; line < 4; ++line)
    _mm_prefetch(reinterpret_cast<const char *>(p + 512 + 64 * line), _MM_HINT_T0);
}

// Four vectors of 16 values in [0, 255] (or clamped by the packs) to 64 bytes in pixel order. The
// packs work within 128-bit lanes, so lane l ends up holding group l of each input.
QB_AVX512 __m512i pack_bytes(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(
      order, _mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d)));
}

QB_AVX512 __m512i luma64(const std::uint8_t *px) {
  return pack_bytes(luma(channels(load(px))), luma(channels(load(px + 64))),
                    luma(channels(load(px + 128))), luma(channels(load(px + 192))));
}

// Cb and Cr of 16 blocks whose top-left pixels are the even pixels of c0:c1 (32 pixels).
QB_AVX512 void chroma16(const Channels &c0, const Channels &c1, __m512i &u, __m512i &v) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  Channels c{_mm512_permutex2var_ps(c0.b, even, c1.b), _mm512_permutex2var_ps(c0.g, even, c1.g),
             _mm512_permutex2var_ps(c0.r, even, c1.r)};
  const __m512 offset = _mm512_set1_ps(128.0f);
  __m512 tu = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(-0.28886f), c.g),
                            _mm512_mul_ps(_mm512_set1_ps(-0.14713f), c.r));
  __m512 uf = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.436f), c.b), tu), offset);
  __m512 tv = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(-0.51499f), c.g),
                            _mm512_mul_ps(_mm512_set1_ps(0.615f), c.r));
  __m512 vf =
      _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(-0.10001f), c.b), tv), offset);
  u = _mm512_cvttps_epi32(uf);
  v = _mm512_cvttps_epi32(vf);
}

} // namespace

__attribute__((target("avx512f,avx512bw"))) void
convert_rows_avx512(const std::uint8_t *src, std::size_t src_stride, std::uint8_t *y,
                    std::uint8_t *uv, std::size_t dst_stride, std::size_t width,
                    std::size_t row_pairs) {
  // After the packs lane l holds Cb, Cr of blocks 4l..4l+3 and 16+4l..16+4l+3, each set as four Cb
  // then four Cr; interleave them, then put the 8-byte groups in block order.
  const __m512i pairs =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i groups = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  std::size_t body = width & ~std::size_t{63};
  for (std::size_t k = 0; k < row_pairs; ++k) {
    const auto [top, bottom, y_top, y_bottom, uv_row] =
        row_pair(src, src_stride, y, uv, dst_stride, k);
    for (std::size_t c = 0; c < body; c += 64) {
      const std::uint8_t *p = top + 4 * c;
      prefetch_ahead(p);
      prefetch_ahead(bottom + 4 * c);
      Channels c0 = channels(load(p)), c1 = channels(load(p + 64)), c2 = channels(load(p + 128)),
               c3 = channels(load(p + 192));
      _mm512_storeu_si512(y_top + c, pack_bytes(luma(c0), luma(c1), luma(c2), luma(c3)));
      __m512i u0, v0, u1, v1;
      chroma16(c0, c1, u0, v0);
      chroma16(c2, c3, u1, v1);
      __m512i q = _mm512_packus_epi16(_mm512_packs_epi32(u0, v0), _mm512_packs_epi32(u1, v1));
      _mm512_storeu_si512(uv_row + c,
                          _mm512_permutexvar_epi64(groups, _mm512_shuffle_epi8(q, pairs)));
      _mm512_storeu_si512(y_bottom + c, luma64(bottom + 4 * c));
    }
  }
  if (body < width) {
    convert_rows_avx2(src + 4 * body, src_stride, y + body, uv + body, dst_stride, width - body,
                      row_pairs);
  }
}

bool cpu_has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

} // namespace qb::color_detail
