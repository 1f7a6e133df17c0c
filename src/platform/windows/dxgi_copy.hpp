#pragma once
// The row copy of the DXGI capturer, apart from Direct3D so that tests can feed it any mapping.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qb::win {

// A BGRA frame of width x height pixels, tightly packed, from a mapped image of mapped_width x
// mapped_height pixels whose rows start row_pitch bytes apart. Nothing outside the mapped image is
// read: where the image is smaller than the frame (a rotated monitor delivers its image with width
// and height swapped), the frame is cropped to it and the rest stays black.
inline std::vector<std::uint8_t> copy_mapped_image(const std::uint8_t *data, std::size_t row_pitch,
                                                   std::uint32_t mapped_width,
                                                   std::uint32_t mapped_height, std::uint32_t width,
                                                   std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  std::vector<std::uint8_t> frame(row_bytes * height);
  const std::size_t copied = std::min({row_bytes, std::size_t{mapped_width} * 4, row_pitch});
  const std::uint32_t rows = std::min(height, mapped_height);
  for (std::uint32_t r = 0; r < rows; ++r)
    std::memcpy(frame.data() + r * row_bytes, data + r * row_pitch, copied);
  return frame;
}

} // namespace qb::win
