#pragma once
// The libx264 encoder behind H264Encoder::create, with the speed settings open to the benchmark.
#include "encoder/h264_encoder.hpp"

#include <functional>
#include <string>

namespace qb {

// Speed settings of the encoder.
struct X264Tuning {
  std::string preset = "ultrafast";
  int threads = 1;
  // A sweeping column of intra macroblocks instead of a periodic IDR frame.
  bool intra_refresh = true;
  // Our frame-level rate control on a quantiser per frame instead of x264's average-bit-rate mode,
  // which spends about a fifth of the encoder's time analysing a half-size copy of every frame.
  bool own_rate_control = true;
  // For the benchmark: extra x264 settings as "name=value:name=value" (x264's own option names),
  // applied over ours before the profile.
  std::string options;
  // For the benchmark: when set, x264 measures each frame's PSNR (costs time) and reports it here.
  std::function<void(double psnr)> on_frame_psnr;
};

// What H264Encoder::create uses for a screen of this size.
X264Tuning default_x264_tuning(std::uint32_t width, std::uint32_t height);

Result<std::unique_ptr<H264Encoder>> create_x264_encoder(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint32_t bitrate,
                                                         const X264Tuning &tuning);

} // namespace qb
