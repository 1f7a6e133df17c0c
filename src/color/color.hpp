#pragma once
// Conversion of captured BGRA frames into the NV12 frames the encoder takes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qb {

// Bytes of the NV12 frame for a width x height picture: an odd width or height is cropped to the
// even size below it.
std::size_t nv12_size(std::uint32_t width, std::uint32_t height);

// Converts a BGRA frame (rows of width x 4 bytes back to back, bytes B, G, R, A) into NV12: a
// full-range luma plane, then per 2x2 block one Cb, Cr pair taken from its top-left pixel, both
// planes with a row stride of the (cropped) width. An odd width or height is cropped to the even
// size below it; the input keeps its row stride of width x 4. Rows that a short input does not hold
// are left zero, so the result always has nv12_size(width, height) bytes and nothing past the input
// is read.
std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height);

// The same conversion into a caller's buffer, so one frame can be reused across captures, from a
// source whose rows lie `stride` bytes apart (a shared-memory image with its pitch). nv12 must hold
// at least nv12_size(width, height) bytes, laid out as above. Converts the row pairs that bgra
// holds (the last row needs only its pixels, not the padding after them) and leaves the rest of
// nv12 untouched. Returns the number of rows converted (even); 0, with nothing written, when the
// cropped picture is empty, nv12 is too small or stride is below the cropped width x 4.
std::size_t bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride,
                         std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> nv12);

} // namespace qb
