#pragma once
// The conversion's row kernels, shared by color.cpp and the tests that check each of them.
#include <cstddef>
#include <cstdint>

namespace qb::color_detail {

// Converts row_pairs pairs of rows, width pixels (even) each: luma of both rows and one Cb, Cr pair
// per block. src_stride is in bytes, dst_stride (luma and chroma rows) in bytes.
using RowsKernel = void (*)(const std::uint8_t *src, std::size_t src_stride, std::uint8_t *y,
                            std::uint8_t *uv, std::size_t dst_stride, std::size_t width,
                            std::size_t row_pairs);

// Plain loops that the compiler vectorises for the baseline target.
void convert_rows_portable(const std::uint8_t *src, std::size_t src_stride, std::uint8_t *y,
                           std::uint8_t *uv, std::size_t dst_stride, std::size_t width,
                           std::size_t row_pairs);

// AVX2 kernel; only for processors that have AVX2.
void convert_rows_avx2(const std::uint8_t *src, std::size_t src_stride, std::uint8_t *y,
                       std::uint8_t *uv, std::size_t dst_stride, std::size_t width,
                       std::size_t row_pairs);

// AVX-512 (F and BW) kernel; only for processors that have both. Falls back to the AVX2 kernel
// for the columns after the last whole 64-pixel step, so it needs AVX2 as well.
void convert_rows_avx512(const std::uint8_t *src, std::size_t src_stride, std::uint8_t *y,
                         std::uint8_t *uv, std::size_t dst_stride, std::size_t width,
                         std::size_t row_pairs);

// Where pair k of the rows lies: its two source rows, its two luma rows and its chroma row.
struct RowPair {
  const std::uint8_t *top, *bottom;
  std::uint8_t *y_top, *y_bottom, *uv;
};
inline RowPair row_pair(const std::uint8_t *src, std::size_t src_stride, std::uint8_t *y,
                        std::uint8_t *uv, std::size_t dst_stride, std::size_t k) {
  const std::uint8_t *top = src + 2 * k * src_stride;
  std::uint8_t *y_top = y + 2 * k * dst_stride;
  return {top, top + src_stride, y_top, y_top + dst_stride, uv + k * dst_stride};
}

bool cpu_has_avx2();
bool cpu_has_avx512();

// The fastest kernel this processor runs.
RowsKernel best_kernel();

} // namespace qb::color_detail
