/*
 * Estimates coding cost from two sampled luma rows in each 16-row band. For each macroblock it
 * sums the differences to the right and below (intra) and to the rows stored by the last call
 * (inter), keeps the cheaper of the two, then stores the current rows. The sums are scaled by 8,
 * as two rows stand for sixteen.
 */
#include "encoder/frame_detail.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb {
namespace {

constexpr std::uint32_t MB = 16;
// Rows 4 and 12 of each band, each with the row below it for the vertical detail.
constexpr std::uint32_t SAMPLE_ROWS = 2;
constexpr std::uint32_t SAMPLE_STEP = 8, SAMPLE_FIRST = 4;
// The two rows stand for the band's sixteen.
constexpr double SCALE = 8;

// Sums of absolute differences over a macroblock's 16 columns of a row: against the pixel to its
// right, the row below, and the row kept from last time.
struct Sums {
  std::uint32_t intra = 0, inter = 0;
};

Sums block_sums(const std::uint8_t *row, const std::uint8_t *below, const std::uint8_t *kept,
                std::uint32_t n, bool right_edge) {
  Sums s;
#if defined(__SSE2__)
  // Only full blocks that are not in the last column take this path: the load at row + 1 reads one
  // byte past the block, which the last column may not have.
  if (n == MB && !right_edge) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 1));
    const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i *>(below));
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kept));
    const __m128i h = _mm_add_epi64(_mm_sad_epu8(a, right), _mm_sad_epu8(a, down));
    const __m128i t = _mm_sad_epu8(a, old);
    // Each _mm_sad_epu8 gives two 64-bit sums, one for each 8-byte half; the high half is moved
    // down and added to the low.
    s.intra = static_cast<std::uint32_t>(_mm_cvtsi128_si32(h) +
                                         _mm_cvtsi128_si32(_mm_unpackhi_epi64(h, h)));
    s.inter = static_cast<std::uint32_t>(_mm_cvtsi128_si32(t) +
                                         _mm_cvtsi128_si32(_mm_unpackhi_epi64(t, t)));
    return s;
  }
#endif
  for (std::uint32_t i = 0; i < n; ++i) {
    const int v = row[i];
    // At the right edge of the image the last pixel is compared with itself, so it adds nothing.
    const int right = i + 1 < n || !right_edge ? row[i + 1] : v;
    s.intra += static_cast<std::uint32_t>(std::abs(v - right) + std::abs(v - below[i]));
    s.inter += static_cast<std::uint32_t>(std::abs(v - kept[i]));
  }
  return s;
}

} // namespace

FrameDetail::FrameDetail(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), columns_((width + MB - 1) / MB),
      samples_(std::size_t{(height + MB - 1) / MB} * SAMPLE_ROWS * width),
      intra_((height + MB - 1) / MB, 0.0) {}

double FrameDetail::measure(std::span<const std::uint8_t> luma, std::uint32_t top,
                            std::uint32_t bottom) {
  bottom = std::min(bottom, height_);
  // Too few rows, a short buffer or an empty range returns 0 before seen_ or the stored rows
  // change.
  if (height_ < 2 || luma.size() < std::size_t{width_} * height_ || top >= bottom)
    return 0;
  // Against nothing, the first frame is all intra.
  const bool first = !seen_;
  seen_ = true;
  std::vector<Sums> blocks(columns_);
  double total = 0;
  for (std::uint32_t row = top / MB; row * MB < bottom; ++row) {
    std::fill(blocks.begin(), blocks.end(), Sums{});
    std::uint8_t *kept = samples_.data() + std::size_t{row} * SAMPLE_ROWS * width_;
    for (std::uint32_t s = 0; s < SAMPLE_ROWS; ++s) {
      // Clamped so that the row below exists: with height 20, band 1's rows 20 and 28 both become
      // 18.
      const std::uint32_t y = std::min(row * MB + SAMPLE_FIRST + s * SAMPLE_STEP, height_ - 2);
      const std::uint8_t *line = luma.data() + std::size_t{y} * width_;
      std::uint8_t *old = kept + std::size_t{s} * width_;
      for (std::uint32_t c = 0; c < columns_; ++c) {
        const std::uint32_t x = c * MB, n = std::min(MB, width_ - x);
        const Sums b = block_sums(line + x, line + width_ + x, old + x, n, x + MB >= width_);
        blocks[c].intra += b.intra;
        blocks[c].inter += b.inter;
      }
      // Stored after the comparison, so the next call compares against this frame's rows.
      std::memcpy(old, line, width_);
    }
    double row_intra = 0, row_cost = 0;
    for (const Sums &b : blocks) {
      row_intra += b.intra;
      // On the first call the stored rows hold nothing yet, so only intra counts.
      row_cost += first ? b.intra : std::min(b.intra, b.inter);
    }
    intra_[row] = row_intra * SCALE;
    total += row_cost * SCALE;
  }
  return total;
}

double FrameDetail::intra_total() const {
  return std::accumulate(intra_.begin(), intra_.end(), 0.0);
}

} // namespace qb
