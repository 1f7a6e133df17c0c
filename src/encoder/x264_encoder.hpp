#pragma once
// The libx264 encoder behind H264Encoder::create, with the speed settings open to the benchmark.
#include "encoder/h264_encoder.hpp"

#include <functional>
#include <string>

namespace qb {

// What x264 says about a frame it coded.
struct X264FrameStats {
  int qp = 0; // the frame's quantiser
  bool key_frame = false;
  std::size_t bytes = 0;
  double psnr = 0;   // mean over the planes, when measured
  double psnr_y = 0; // of the luma, when measured
};

// Speed settings of the encoder.
struct X264Tuning {
  std::string preset = "ultrafast";
  int threads = 1;
  // A sweeping column of intra macroblocks every two seconds. Off: it costs the picture more than
  // it gives, and a WebRTC viewer resumes only at an IDR anyway.
  bool intra_refresh = false;
  // Our quantiser per frame (FrameQuantiser) instead of x264's constant quality under a VBV: it
  // saves x264's look at a half-size copy of every frame, a fifth of its time. Off: one quantiser
  // a frame cannot follow a frame's cost row by row as x264's VBV does, so a whole screen of
  // dense text moving needs quantisers above 51 with it.
  bool own_rate_control = false;
  // For the benchmark: extra x264 settings as "name=value:name=value" (x264's own option names),
  // applied over ours before the profile.
  std::string options;
  // For the benchmark: when set, x264 also measures each frame's PSNR (costs time).
  bool measure_psnr = false;
  // For tests and the benchmark: told about every frame x264 coded.
  std::function<void(const X264FrameStats &)> on_frame;
};

// What H264Encoder::create uses for a screen of this size.
X264Tuning default_x264_tuning(std::uint32_t width, std::uint32_t height);

Result<std::unique_ptr<H264Encoder>> create_x264_encoder(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint32_t bitrate,
                                                         const X264Tuning &tuning);

} // namespace qb
