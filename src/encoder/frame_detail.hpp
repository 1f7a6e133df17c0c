#pragma once
// A cheap look at how much detail a frame's changed rows carry, for predicting what a frame will
// cost before x264 codes it. It reads two luma rows of each 16-row band (and the rows below them)
// and keeps them to compare the next frame with.
#include <cstdint>
#include <span>
#include <vector>

namespace qb {

class FrameDetail {
public:
  FrameDetail(std::uint32_t width, std::uint32_t height);

  // Looks at the rows [top, bottom) of `luma` (the width's stride): for each macroblock the
  // smaller of its detail on its own and its difference from the same place last time, summed
  // over the macroblock rows the range touches. Both come out near a SAD of the whole macroblock.
  // The macroblock rows touched remember what they hold now.
  double measure(std::span<const std::uint8_t> luma, std::uint32_t top, std::uint32_t bottom);

  // The detail on its own (as an intra frame would code it) of the macroblock row `row`, as last
  // measured.
  double intra(std::uint32_t row) const { return intra_[row]; }
  double intra_total() const;

private:
  std::uint32_t width_, height_, columns_;
  std::vector<std::uint8_t> samples_; // per macroblock row: the rows it read, last time
  std::vector<double> intra_;         // per macroblock row
  bool seen_ = false;
};

} // namespace qb
