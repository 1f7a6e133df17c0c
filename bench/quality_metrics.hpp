#pragma once
// PSNR and SSIM of decoded luma against its source, and the frame sizes of an Annex-B file.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qb::bench {

// Mean over frames of each frame's PSNR-Y and SSIM-Y. SSIM as x264 and ffmpeg compute it: 8x8
// windows every 4 pixels, from sums over 4x4 blocks.
class Quality {
public:
  // `source` and `decoded` start with a tight luma plane of width x height.
  void add(const std::vector<std::uint8_t> &source, const std::vector<std::uint8_t> &decoded,
           std::uint32_t width, std::uint32_t height) {
    double sse = 0;
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
      const int d = int(source[i]) - int(decoded[i]);
      sse += d * d;
    }
    const double mse = sse / (double(width) * height);
    psnr_sum_ += mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 100.0;
    ssim_sum_ += frame_ssim(source.data(), decoded.data(), width, height);
    ++frames_;
  }
  double psnr() const { return frames_ ? psnr_sum_ / frames_ : 0; }
  double ssim() const { return frames_ ? ssim_sum_ / frames_ : 0; }

private:
  static double frame_ssim(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t width,
                           std::uint32_t height) {
    const std::uint32_t bw = width / 4, bh = height / 4;
    struct Sums {
      std::int64_t s1, s2, ss, s12;
    };
    std::vector<Sums> blocks(std::size_t{bw} * bh);
    for (std::uint32_t by = 0; by < bh; ++by) {
      for (std::uint32_t bx = 0; bx < bw; ++bx) {
        Sums s{0, 0, 0, 0};
        for (std::uint32_t y = 0; y < 4; ++y) {
          const std::size_t row = std::size_t{by * 4 + y} * width + bx * 4;
          for (std::uint32_t x = 0; x < 4; ++x) {
            const int p = a[row + x], q = b[row + x];
            s.s1 += p;
            s.s2 += q;
            s.ss += p * p + q * q;
            s.s12 += p * q;
          }
        }
        blocks[std::size_t{by} * bw + bx] = s;
      }
    }
    const double c1 = .01 * .01 * 255 * 255 * 64, c2 = .03 * .03 * 255 * 255 * 64 * 63;
    double total = 0;
    std::size_t count = 0;
    for (std::uint32_t by = 0; by + 1 < bh; ++by) {
      for (std::uint32_t bx = 0; bx + 1 < bw; ++bx) {
        Sums s{0, 0, 0, 0};
        for (std::uint32_t k = 0; k < 4; ++k) {
          const Sums &o = blocks[std::size_t{by + k / 2} * bw + bx + k % 2];
          s.s1 += o.s1;
          s.s2 += o.s2;
          s.ss += o.ss;
          s.s12 += o.s12;
        }
        const double s1 = double(s.s1), s2 = double(s.s2);
        const double vars = double(s.ss) * 64 - s1 * s1 - s2 * s2;
        const double covar = double(s.s12) * 64 - s1 * s2;
        total += (2 * s1 * s2 + c1) * (2 * covar + c2) / ((s1 * s1 + s2 * s2 + c1) * (vars + c2));
        ++count;
      }
    }
    return count ? total / count : 1.0;
  }

  double psnr_sum_ = 0, ssim_sum_ = 0;
  std::uint32_t frames_ = 0;
};

// Bytes of each coded picture in an Annex-B stream of one slice per picture: parameter sets and
// SEI count with the picture after them.
inline std::vector<std::size_t> access_unit_sizes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> s((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  std::vector<std::size_t> sizes;
  std::size_t unit_start = 0;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
      continue;
    const int type = s[i + 3] & 0x1f;
    // The picture's NAL ends at the next start code (or the file's end).
    std::size_t end = i + 3;
    while (end + 2 < s.size() && !(s[end] == 0 && s[end + 1] == 0 && s[end + 2] <= 1))
      ++end;
    if (end + 2 >= s.size())
      end = s.size();
    if (type == 1 || type == 5) {
      sizes.push_back(end - unit_start);
      unit_start = end;
    }
    i = end - 1;
  }
  return sizes;
}

} // namespace qb::bench
