/*
 * Tests the BGRA to NV12 conversion, whose output is a full-size luma plane followed by
 * interleaved Cb/Cr pairs, one pair per 2x2 block, taken from the block's top-left pixel. Expected
 * bytes come from ref_y, ref_u and ref_v, which form each product and sum in double, round to
 * float, then clamp to 0..255 and truncate. The checks cover solid colours, every 24-bit colour,
 * odd widths and heights, short inputs, padded row strides and reused output buffers. They run
 * over the public function and each row kernel on its own, skipping kernels this processor cannot
 * run.
 */
#include "color/color.hpp"
#include "color/color_kernels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Plain reference: each product and sum is formed exactly in double and rounded to float, so it
// does not depend on how this file is compiled.
float mul(float c, float x) { return static_cast<float>(static_cast<double>(c) * x); }
float add(float a, float b) { return static_cast<float>(static_cast<double>(a) + b); }
// Clamps before truncating toward zero, so 255.4 stores 255 and 76.9 stores 76, and a negative sum
// stores 0.
std::uint8_t to_byte(float x) {
  if (x < 0.0f)
    x = 0.0f;
  if (x > 255.0f)
    x = 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(x));
}
// With float rounding after each step, the grouping (g plus r first, then b) can change the last
// bit, and the tests compare exactly.
std::uint8_t ref_y(int b, int g, int r) {
  return to_byte(add(mul(0.114f, b), add(mul(0.587f, g), mul(0.299f, r))));
}
// The 128 offset is added after the weighted sum, so a grey pixel's chroma stays at 128.
std::uint8_t ref_u(int b, int g, int r) {
  return to_byte(add(add(mul(0.436f, b), add(mul(-0.28886f, g), mul(-0.14713f, r))), 128.0f));
}
std::uint8_t ref_v(int b, int g, int r) {
  return to_byte(add(add(mul(-0.10001f, b), add(mul(-0.51499f, g), mul(0.615f, r))), 128.0f));
}

// Field order matches a BGRA pixel in memory, so an array of these can be copied straight into a
// frame buffer.
struct Bgra {
  std::uint8_t b, g, r, a;
};

// Every pixel of a w by h frame set to px, packed with no row padding.
std::vector<std::uint8_t> fill(std::uint32_t w, std::uint32_t h, Bgra px) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = px.b, out[i + 1] = px.g, out[i + 2] = px.r, out[i + 3] = px.a;
  }
  return out;
}

struct ColourCase {
  const char *name;
  Bgra px;
  int y, cb, cr;
};

class ColourTable : public testing::TestWithParam<ColourCase> {};

// An 8x4 frame gives 32 luma bytes, then 16 chroma bytes: eight Cb/Cr pairs for the eight 2x2
// blocks.
TEST_P(ColourTable, SolidFrameGivesExpectedPlanes) {
  const auto &c = GetParam();
  auto nv12 = qb::bgra_to_nv12(fill(8, 4, c.px), 8, 4);
  ASSERT_EQ(nv12.size(), 48u);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(nv12[i], c.y) << "luma " << i;
  for (int i = 32; i < 48; i += 2) {
    EXPECT_EQ(nv12[i], c.cb) << "Cb " << i;
    EXPECT_EQ(nv12[i + 1], c.cr) << "Cr " << i;
  }
}

// For example red gives luma 0.299 * 255 = 76.245, stored as 76, and Cr 0.615 * 255 + 128 = 284.8,
// clamped to 255; green's Cr of about -3.3 clamps to 0.
INSTANTIATE_TEST_SUITE_P(Colours, ColourTable,
                         testing::Values(ColourCase{"black", {0, 0, 0, 255}, 0, 128, 128},
                                         ColourCase{"white", {255, 255, 255, 255}, 255, 128, 128},
                                         ColourCase{"grey", {128, 128, 128, 255}, 128, 128, 128},
                                         ColourCase{"red", {0, 0, 255, 255}, 76, 90, 255},
                                         ColourCase{"green", {0, 255, 0, 255}, 149, 54, 0},
                                         ColourCase{"blue", {255, 0, 0, 255}, 29, 239, 102},
                                         ColourCase{"yellow", {0, 255, 255, 255}, 225, 16, 153},
                                         // alpha is never read
                                         ColourCase{"red_alpha_0", {0, 0, 255, 0}, 76, 90, 255},
                                         ColourCase{
                                             "white_alpha_0", {255, 255, 255, 0}, 255, 128, 128}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Color, TruncatesInsteadOfRounding) {
  // Pure red: luma 76.245 and Cb 90.48 store 76 and 90.
  float y = 0.299f * 255.0f;
  float cb = (0.436f * 0.0f + (-0.28886f * 0.0f + -0.14713f * 255.0f)) + 128.0f;
  ASSERT_GT(y, 76.2f);
  ASSERT_GT(cb, 90.4f);
  // In a 2x2 frame the luma plane is bytes 0 to 3, so byte 4 is the only Cb and byte 5 the only
  // Cr.
  auto nv12 = qb::bgra_to_nv12(fill(2, 2, {0, 0, 255, 255}), 2, 2);
  EXPECT_EQ(nv12[0], 76);
  EXPECT_EQ(nv12[4], 90);
  // Values just below the next integer: grey 254 gives 253.99998 or 254 depending on rounding of
  // the sum; whichever it is, the reference decides, and all-255 must reach 255 after the clamp.
  for (int v = 0; v < 256; ++v) {
    auto px = static_cast<std::uint8_t>(v);
    auto out = qb::bgra_to_nv12(fill(2, 2, {px, px, px, 255}), 2, 2);
    EXPECT_EQ(out[0], ref_y(v, v, v)) << v;
    EXPECT_EQ(out[4], ref_u(v, v, v)) << v;
    EXPECT_EQ(out[5], ref_v(v, v, v)) << v;
  }
}

// A 4x2 frame is two 2x2 blocks. Luma is the eight pixels row by row, and chroma comes from pixels
// 0 and 2 (red and green), giving 90, 255 and 54, 0.
TEST(Color, FourByTwoLayoutTakesTopLeftChroma) {
  // Each block's four pixels differ; only the top-left one decides its chroma.
  std::array<Bgra, 8> px = {Bgra{0, 0, 255, 0}, {255, 255, 255, 0}, {0, 255, 0, 0},
                            {0, 0, 0, 0},       {255, 0, 0, 0},     {0, 255, 255, 0},
                            {128, 128, 128, 0}, {10, 20, 30, 0}};
  std::vector<std::uint8_t> bgra(32);
  std::memcpy(bgra.data(), px.data(), 32);
  auto nv12 = qb::bgra_to_nv12(bgra, 4, 2);
  std::vector<std::uint8_t> want = {76, 255, 149, 0, 29, 225, 128, ref_y(10, 20, 30),
                                    90, 255, 54,  0};
  EXPECT_EQ(nv12, want);
}

// Each kernel on its own, and the public function with the kernel this processor gets.
struct KernelCase {
  // A null kernel means the public, dispatched function; supported is null for a kernel that runs
  // on any processor.
  const char *name;
  qb::color_detail::RowsKernel kernel;
  bool (*supported)();
};

std::vector<std::uint8_t> convert_with(const KernelCase &k, const std::vector<std::uint8_t> &bgra,
                                       std::uint32_t w, std::uint32_t h) {
  // Calls a kernel directly over the whole frame. The source stride is w * 4, luma goes at the
  // start of out and chroma right after its w * h bytes, w fills both width arguments, and h / 2
  // gives one step per row pair.
  if (!k.kernel)
    return qb::bgra_to_nv12(bgra, w, h);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  k.kernel(bgra.data(), std::size_t{w} * 4, out.data(), out.data() + std::size_t{w} * h, w, w,
           h / 2);
  return out;
}

class Kernels : public testing::TestWithParam<KernelCase> {
protected:
  void SetUp() override {
    // A kernel the processor cannot run is skipped, not failed; the avx512 case also requires
    // avx2.
    if (GetParam().supported && !GetParam().supported())
      GTEST_SKIP() << "not on this processor";
  }
};

INSTANTIATE_TEST_SUITE_P(
    Color, Kernels,
    testing::Values(KernelCase{"dispatched", nullptr, nullptr},
                    KernelCase{"portable", qb::color_detail::convert_rows_portable, nullptr},
                    KernelCase{"avx2", qb::color_detail::convert_rows_avx2,
                               qb::color_detail::cpu_has_avx2},
                    KernelCase{"avx512", qb::color_detail::convert_rows_avx512,
                               [] {
                                 return qb::color_detail::cpu_has_avx512() &&
                                        qb::color_detail::cpu_has_avx2();
                               }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(Kernels, EveryColourMatchesScalarReference) {
  // Four 4096x4096 frames: each holds every colour once (luma), and across the four every colour
  // sits once at the top-left of a block (chroma).
  constexpr std::uint32_t n = 4096;
  std::vector<std::uint8_t> bgra(std::size_t{n} * n * 4);
  std::vector<std::uint8_t> want_y(std::size_t{1} << 24);
  // Luma for all 2^24 colours is computed once, so each frame's check is a lookup; colour c holds
  // blue in its low byte, then green, then red.
  for (std::uint32_t c = 0; c < (1u << 24); ++c)
    want_y[c] = ref_y(c & 0xff, (c >> 8) & 0xff, c >> 16);
  std::size_t luma_bad = 0, chroma_bad = 0;
  for (std::uint32_t k = 0; k < 4; ++k) {
    // Numbers the pixels so that each 2x2 block holds four consecutive colours, rotated by k, and
    // 2048 * 2048 blocks of four cover 2^24 colours. Over k = 0 to 3, each of a block's colours
    // sits at its top-left once; for example, with k = 1 block 0 has colour 1 at the top-left and
    // colour 0 at the bottom-right.
    auto colour_at = [&](std::uint32_t r, std::uint32_t col) {
      std::uint32_t block = (r / 2) * (n / 2) + col / 2;
      std::uint32_t q = (r % 2) * 2 + col % 2;
      return block * 4 + (q + k) % 4;
    };
    for (std::uint32_t r = 0; r < n; ++r) {
      for (std::uint32_t col = 0; col < n; ++col) {
        std::uint32_t c = colour_at(r, col);
        std::uint8_t *p = &bgra[(std::size_t{r} * n + col) * 4];
        // Alpha varies with the colour, and the output must not depend on it.
        p[0] = c & 0xff, p[1] = (c >> 8) & 0xff, p[2] = c >> 16,
        p[3] = static_cast<std::uint8_t>(c * 31);
      }
    }
    auto nv12 = convert_with(GetParam(), bgra, n, n);
    ASSERT_EQ(nv12.size(), std::size_t{n} * n * 3 / 2);
    for (std::uint32_t r = 0; r < n; ++r) {
      for (std::uint32_t col = 0; col < n; ++col) {
        // Mismatches are counted rather than asserted, so a faulty kernel reports one total
        // instead of millions of failures.
        luma_bad += nv12[std::size_t{r} * n + col] != want_y[colour_at(r, col)];
      }
    }
    const std::uint8_t *uv = nv12.data() + std::size_t{n} * n;
    for (std::uint32_t r = 0; r < n; r += 2) {
      for (std::uint32_t col = 0; col < n; col += 2) {
        std::uint32_t c = colour_at(r, col);
        int b = c & 0xff, g = (c >> 8) & 0xff, rr = c >> 16;
        // The chroma row for source rows r and r + 1 starts at (r / 2) * n in the plane; byte col
        // holds Cb and col + 1 holds Cr.
        const std::uint8_t *pair = uv + std::size_t{r / 2} * n + col;
        chroma_bad += (pair[0] != ref_u(b, g, rr)) + (pair[1] != ref_v(b, g, rr));
      }
    }
  }
  EXPECT_EQ(luma_bad, 0u);
  EXPECT_EQ(chroma_bad, 0u);
}

TEST_P(Kernels, WidthsOffTheVectorStepMatchReference) {
  // Widths that leave a remainder after whole 64- and 32-pixel steps, with random pixels.
  std::mt19937 rng(7);
  // 2 is below any vector step; 30 and 34, and 62 and 66, sit either side of 32 and 64; 162 and
  // 1366 leave remainders after several steps.
  for (std::uint32_t w : {2u, 30u, 34u, 62u, 66u, 162u, 1366u}) {
    constexpr std::uint32_t h = 6;
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (auto &byte : bgra)
      byte = static_cast<std::uint8_t>(rng());
    auto nv12 = convert_with(GetParam(), bgra, w, h);
    ASSERT_EQ(nv12.size(), std::size_t{w} * h * 3 / 2);
    auto px = [&](std::uint32_t r, std::uint32_t c) { return &bgra[(r * w + c) * 4]; };
    for (std::uint32_t r = 0; r < h; ++r) {
      for (std::uint32_t c = 0; c < w; ++c) {
        ASSERT_EQ(nv12[r * w + c], ref_y(px(r, c)[0], px(r, c)[1], px(r, c)[2]))
            << w << ": " << r << "," << c;
      }
    }
    for (std::uint32_t r = 0; r < h; r += 2) {
      for (std::uint32_t c = 0; c < w; c += 2) {
        const std::uint8_t *pair = &nv12[w * h + (r / 2) * w + c];
        ASSERT_EQ(pair[0], ref_u(px(r, c)[0], px(r, c)[1], px(r, c)[2]))
            << w << ": " << r << "," << c;
        ASSERT_EQ(pair[1], ref_v(px(r, c)[0], px(r, c)[1], px(r, c)[2]))
            << w << ": " << r << "," << c;
      }
    }
  }
}

TEST(Color, EmptySizesGiveEmptyFrames) {
  std::vector<std::uint8_t> none;
  // A zero width or height gives an empty vector even with no input bytes.
  EXPECT_TRUE(qb::bgra_to_nv12(none, 0, 0).empty());
  EXPECT_TRUE(qb::bgra_to_nv12(none, 0, 4).empty());
  EXPECT_TRUE(qb::bgra_to_nv12(none, 4, 0).empty());
  // A single row or column crops to nothing.
  EXPECT_TRUE(qb::bgra_to_nv12(fill(1, 5, {1, 2, 3, 4}), 1, 5).empty());
  EXPECT_TRUE(qb::bgra_to_nv12(fill(5, 1, {1, 2, 3, 4}), 5, 1).empty());
}

TEST(Color, OddSizesAreCroppedToEven) {
  // 5x3: the input keeps its 20-byte rows; the output is the 4x2 picture of its top-left corner.
  constexpr std::uint32_t w = 5, h = 3;
  std::vector<std::uint8_t> bgra(w * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    bgra[i * 4] = static_cast<std::uint8_t>(i * 17),
             bgra[i * 4 + 1] = static_cast<std::uint8_t>(i * 5);
    bgra[i * 4 + 2] = static_cast<std::uint8_t>(255 - i * 9);
  }
  auto nv12 = qb::bgra_to_nv12(bgra, w, h);
  ASSERT_EQ(nv12.size(), 12u);
  // nv12_size crops the same way: 4 * 2 luma bytes plus 4 chroma bytes make 12.
  EXPECT_EQ(qb::nv12_size(w, h), 12u);
  auto at = [&](std::uint32_t r, std::uint32_t c) { return &bgra[(r * w + c) * 4]; };
  for (std::uint32_t r = 0; r < 2; ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      EXPECT_EQ(nv12[r * 4 + c], ref_y(at(r, c)[0], at(r, c)[1], at(r, c)[2])) << r << "," << c;
    }
  }
  // Only source row 0 supplies chroma, at columns 0 and 2.
  for (std::uint32_t c = 0; c < 4; c += 2) {
    EXPECT_EQ(nv12[8 + c], ref_u(at(0, c)[0], at(0, c)[1], at(0, c)[2]));
    EXPECT_EQ(nv12[9 + c], ref_v(at(0, c)[0], at(0, c)[1], at(0, c)[2]));
  }
}

TEST(Color, ShortInputConvertsOnlyWholeRowPairs) {
  // 6x6 with 3.5 rows of input: the first row pair is converted, the rest stays zero, and nothing
  // past the input is read (the buffer is exactly as long as the span).
  constexpr std::uint32_t w = 6, h = 6;
  auto full = fill(w, h, {255, 255, 255, 255});
  // Three full rows of 24 bytes, plus 12 bytes, which is half of the fourth row.
  std::vector<std::uint8_t> shortened(full.begin(), full.begin() + w * 4 * 3 + 12);
  auto nv12 = qb::bgra_to_nv12(shortened, w, h);
  ASSERT_EQ(nv12.size(), 54u);
  for (std::uint32_t i = 0; i < 36; ++i)
    EXPECT_EQ(nv12[i], i < 12 ? 255 : 0) << i;
  for (std::uint32_t i = 36; i < 54; ++i)
    EXPECT_EQ(nv12[i], i < 42 ? 128 : 0) << i;
  // Three bytes, less than one pixel, convert nothing and give an all-zero frame of full size.
  EXPECT_EQ(qb::bgra_to_nv12(std::span(full.data(), 3), w, h), std::vector<std::uint8_t>(54, 0));
}

struct PitchCase {
  const char *name;
  std::uint32_t width, height;
  std::size_t padding; // bytes after each row's pixels
};

class Pitched : public testing::TestWithParam<PitchCase> {};

TEST_P(Pitched, PitchedSourceIntoReusedBufferMatchesPackedConversion) {
  // The padding holds noise that must not reach the output; the buffer is reused for a second
  // picture, which must replace every byte of the first.
  const auto &pc = GetParam();
  const std::size_t row = std::size_t{pc.width} * 4, stride = row + pc.padding;
  std::mt19937 rng(pc.width * 31 + pc.height);
  // Filling with 0xab and reusing out for both pictures shows that the five-argument form writes
  // every output byte.
  std::vector<std::uint8_t> out(qb::nv12_size(pc.width, pc.height), 0xab);
  for (int picture = 0; picture < 2; ++picture) {
    std::vector<std::uint8_t> packed(row * pc.height), pitched(stride * pc.height);
    for (auto &byte : pitched)
      byte = static_cast<std::uint8_t>(rng());
    for (std::uint32_t r = 0; r < pc.height; ++r)
      std::memcpy(&packed[r * row], &pitched[r * stride], row);
    // The return value counts the source rows converted: the height rounded down to even, so 5
    // rows give 4.
    EXPECT_EQ(qb::bgra_to_nv12(pitched, stride, pc.width, pc.height, out), pc.height & ~1u);
    EXPECT_EQ(out, qb::bgra_to_nv12(packed, pc.width, pc.height)) << "picture " << picture;
  }
}

// The sizes cover a wide band with no padding, 64 bytes of padding, an odd width with odd height
// and 4-byte padding, and padding far longer than the row.
INSTANTIATE_TEST_SUITE_P(Color, Pitched,
                         testing::Values(PitchCase{"full_hd_band", 1920, 8, 0},
                                         PitchCase{"padded", 130, 6, 64},
                                         PitchCase{"odd_padded", 67, 5, 4},
                                         PitchCase{"wide_padding", 2, 4, 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Color, ShortPitchedInputLeavesTheRestOfTheBufferAlone) {
  // Four rows, the last without its padding: two row pairs are converted, the third pair's luma
  // and chroma keep what the buffer held.
  constexpr std::uint32_t w = 6, h = 6;
  constexpr std::size_t stride = w * 4 + 8;
  // Three whole strides plus the fourth row's pixels; the test expects four rows converted, so the
  // last row's padding is not needed.
  std::vector<std::uint8_t> bgra(3 * stride + w * 4, 255);
  std::vector<std::uint8_t> out(qb::nv12_size(w, h), 7);
  EXPECT_EQ(qb::bgra_to_nv12(bgra, stride, w, h, out), 4u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    bool luma = i < w * h;
    // Rows 0 to 3 (the first 4 * w luma bytes) and the first two chroma rows (2 * w bytes) hold
    // white's values; everything else keeps 7.
    std::uint8_t want = luma ? (i < 4 * w ? 255 : 7) : (i < w * h + 2 * w ? 128 : 7);
    EXPECT_EQ(out[i], want) << i;
  }
  // One byte short of the fourth row: only the first pair.
  std::fill(out.begin(), out.end(), 7);
  // With one byte fewer the fourth row is incomplete, so only rows 0 and 1 convert, the call
  // returns 2, and luma stops at byte 2 * w - 1.
  EXPECT_EQ(qb::bgra_to_nv12(std::span(bgra).first(bgra.size() - 1), stride, w, h, out), 2u);
  EXPECT_EQ(out[2 * w - 1], 255);
  EXPECT_EQ(out[2 * w], 7);
}

// Each case must return 0 and leave every byte of out at 9: an output one byte short, a stride
// smaller than a row, a width of one that crops to nothing, and zero rows.
TEST(Color, UnusableArgumentsWriteNothing) {
  constexpr std::uint32_t w = 4, h = 4;
  auto bgra = fill(w, h, {1, 2, 3, 4});
  struct Case {
    const char *name;
    std::size_t stride, out_size;
    std::uint32_t width, height;
  };
  for (const Case &c : {Case{"buffer_too_small", w * 4, qb::nv12_size(w, h) - 1, w, h},
                        Case{"stride_below_row", w * 4 - 1, qb::nv12_size(w, h), w, h},
                        Case{"one_column", 4, 16, 1, h}, Case{"no_rows", w * 4, 16, w, 0}}) {
    std::vector<std::uint8_t> out(c.out_size, 9);
    EXPECT_EQ(qb::bgra_to_nv12(bgra, c.stride, c.width, c.height, out), 0u) << c.name;
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.out_size, 9)) << c.name;
  }
}

} // namespace
