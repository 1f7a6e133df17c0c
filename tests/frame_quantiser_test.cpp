// The quantiser per frame against model encoders whose costs it does not know: whatever they
// cost, no frame overflows the link's half-second buffer, a screen that keeps moving is held to
// the link's rate, and a still one is refined only while the link has room.
#include "encoder/frame_quantiser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using qb::FrameKind;
using qb::FrameQuantiser;

constexpr std::uint32_t fps = 30, bitrate = 2'500'000;
constexpr double rate = double(bitrate) / fps, capacity = bitrate / 2.0;

// A frame's true cost: bits per unit of detail at quantiser 30, halving every 6 / slope steps.
struct Content {
  const char *name;
  double bits_per_detail, slope;
};

double cost(const Content &c, int qp, double detail) {
  return 300 + detail * c.bits_per_detail * std::exp2(-c.slope * (qp - 30) / 6);
}

class Moving : public testing::TestWithParam<Content> {};

// 1080p worth of detail changing every frame, after a key frame of it.
TEST_P(Moving, NoFrameOverflowsTheBufferAndTheRateIsTheLinks) {
  const Content c = GetParam();
  FrameQuantiser quantiser(bitrate, fps);
  constexpr double detail = 1e7;
  double fill = 0, late_bits = 0;
  int last_qp = -1, late_frames = 0;
  for (int f = 0; f < 300; ++f) {
    const FrameKind kind = f == 0 ? FrameKind::key : FrameKind::changed;
    const int qp = quantiser.for_frame(kind, detail);
    ASSERT_GE(qp, FrameQuantiser::MIN_QP);
    ASSERT_LE(qp, FrameQuantiser::MAX_QP);
    const std::size_t bytes =
        static_cast<std::size_t>(cost(c, qp, kind == FrameKind::key ? 2 * detail : detail) / 8);
    const double bits = bytes * 8.0;
    if (qp < FrameQuantiser::MAX_QP) {
      EXPECT_LE(fill + bits, capacity) << "frame " << f << " at " << qp;
    }
    // Settled, the quantiser steps only a little from frame to frame.
    if (f > 60 && last_qp >= 0) {
      EXPECT_LE(std::abs(qp - last_qp), 6) << "frame " << f;
    }
    fill = std::max(0.0, fill + bits - rate);
    quantiser.coded(kind, detail, qp, bytes);
    EXPECT_NEAR(quantiser.buffered_bits(), fill, 8) << "frame " << f;
    last_qp = qp;
    if (f >= 100) {
      late_bits += bits;
      ++late_frames;
    }
  }
  const double mean = late_bits / late_frames;
  // Content that costs less than the link at the finest quantiser takes what it needs.
  if (cost(c, FrameQuantiser::MOVING_QP, detail) > rate) {
    EXPECT_GT(mean, 0.7 * rate);
  }
  EXPECT_LT(mean, 1.1 * rate);
}

INSTANTIATE_TEST_SUITE_P(FrameQuantiser, Moving,
                         testing::Values(Content{"as_guessed", 0.01, 1.2},
                                         Content{"ten_times_dearer", 0.1, 1.2},
                                         Content{"ten_times_cheaper", 0.001, 1.2},
                                         Content{"steep", 0.01, 2.5}, Content{"shallow", 0.01, 0.6},
                                         Content{"nearly_free", 0.00001, 1.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A small change for a long while (a cursor, a clock) brings the quantiser to its finest for a
// moving picture; then the
// whole screen changes. That frame is coarse enough to fit, and no later one overflows either.
TEST(FrameQuantiser, AWholeScreenAfterLongSmallChangesFits) {
  FrameQuantiser quantiser(bitrate, fps);
  const Content c{"text", 0.05, 1.2};
  double fill = 0;
  for (int f = 0; f < 200; ++f) {
    const FrameKind kind = f == 0 ? FrameKind::key : FrameKind::changed;
    const double detail = f == 0 ? 2e7 : f < 100 ? 2e3 : 1e7;
    const int qp = quantiser.for_frame(kind, detail);
    if (f == 99) {
      EXPECT_EQ(qp, FrameQuantiser::MOVING_QP);
    }
    const double bits = cost(c, qp, detail);
    EXPECT_LE(fill + bits, capacity) << "frame " << f << " at " << qp;
    fill = std::max(0.0, fill + bits - rate);
    quantiser.coded(kind, detail, qp, static_cast<std::size_t>(bits / 8));
  }
}

TEST(FrameQuantiser, RefinesOnlyWhileTheLinkHasRoom) {
  FrameQuantiser quantiser(bitrate, fps);
  // A key frame that takes the whole buffer: no refinement until the link has carried some of it.
  const int key = quantiser.for_frame(FrameKind::key, 2e7);
  quantiser.coded(FrameKind::key, 2e7, key, static_cast<std::size_t>(capacity / 8));
  const std::vector<FrameQuantiser::Row> rows(68, {2e7 / 68, key});
  EXPECT_FALSE(quantiser.refinement_fits(rows, key - 1));
  int drained = 0;
  while (!quantiser.refinement_fits(rows, key - 1)) {
    quantiser.coded(std::nullopt, 0, FrameQuantiser::MAX_QP, 12);
    ASSERT_LT(++drained, 30);
  }
  // A step the link can carry fits; a far larger one does not.
  EXPECT_FALSE(quantiser.refinement_fits(rows, FrameQuantiser::MIN_QP));
}

} // namespace
