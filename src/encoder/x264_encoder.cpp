// H.264 on libx264: constrained baseline for WebRTC viewers, low latency (each call returns the
// frame it was given), SPS/PPS before every IDR, and an IDR whenever the viewer asks. There is no
// periodic IDR: a viewer that lost a packet asks for one.
#include "encoder/x264_encoder.hpp"

#include "core/console.hpp"

#include <cstdint> // before x264.h, which uses the fixed-width types without including it
#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace qb {
namespace {

// Finer would spend a moving screen's bits on detail the VBV takes back; coarser leaves a still
// page visibly soft.
constexpr float CONSTANT_QUALITY = 20;

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A quantiser per frame from the sizes of the frames before it: bits roughly halve for every 6
// steps of quantiser, so the next one is picked to bring a frame to its share of the bit rate,
// less what the link still has to carry from earlier frames (a leaky bucket of half a second, as
// a VBV would be). Without x264's look at each frame beforehand, a sudden change of the whole
// screen costs one large frame, which the bucket then pays back.
class FrameQuantiser {
public:
  FrameQuantiser(std::uint32_t bitrate, std::uint32_t fps)
      : budget_(double(bitrate) / fps), capacity_(bitrate / 2.0) {}

  // A key frame costs several times a predicted one: it is coded coarser, and the frames after it
  // sharpen the picture again.
  int qp(bool key_frame) const {
    return key_frame ? std::min(qp_ + KEY_FRAME_EXTRA, MAX_NORMAL_QP) : qp_;
  }

  // `adapt` is false for repeats of a still picture: they cost next to nothing whatever the
  // quantiser, so their size says nothing about the next picture.
  void account(std::size_t bytes, bool adapt) {
    const double bits = double(bytes) * 8;
    fill_ = std::max(0.0, fill_ + bits - budget_);
    if (!adapt || bits <= 0)
      return;
    // An empty bucket lets a frame run a little over its share (the bucket then takes it back);
    // a filling one aims lower, at a quarter of the share when full.
    const double target = budget_ * std::clamp(1.25 - fill_ / capacity_, 0.25, 1.25);
    // Half the way there each frame, a few steps at most: a steady quantiser looks better than
    // one that chases each frame's size; but a frame far over its share (the whole screen
    // changed) is answered at once.
    const double step =
        std::clamp(3 * std::log2(bits / target), -2.0, bits > 4 * target ? 12.0 : 4.0);
    // The emergency quantisers above 51 only while the bucket overflows: they blur the picture.
    const int top = fill_ > capacity_ ? MAX_QP : MAX_NORMAL_QP;
    qp_ = std::clamp(static_cast<int>(std::lround(qp_ + step)), MIN_QP, top);
  }

  // Finer steps would make a desktop look little better for many more bits.
  static constexpr int MIN_QP = 24;
  static constexpr int MAX_NORMAL_QP = 51;
  static constexpr int MAX_QP = 69;
  static constexpr int KEY_FRAME_EXTRA = 6;

private:
  double budget_, capacity_;
  double fill_ = 0;
  int qp_ = 38; // a first key frame of moderate size
};

class X264Encoder final : public H264Encoder {
public:
  X264Encoder(x264_t *encoder, std::uint32_t width, std::uint32_t height, bool intra_refresh,
              std::optional<FrameQuantiser> quantiser,
              std::function<void(const X264FrameStats &)> on_frame)
      : encoder_(encoder), intra_refresh_(intra_refresh), width_(width), height_(height),
        frame_size_(std::size_t{width} * height * 3 / 2), quantiser_(quantiser),
        on_frame_(std::move(on_frame)) {}
  ~X264Encoder() override { x264_encoder_close(encoder_); }
  X264Encoder(const X264Encoder &) = delete;
  X264Encoder &operator=(const X264Encoder &) = delete;

  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> nv12,
                                           std::int64_t timestamp) override {
    if (nv12.size() != frame_size_) {
      // Nothing is coded, so what the caller said changed since the last frame goes unseen.
      changed_rows_.reset();
      last_coded_ = false;
      return fail("NV12 frame of " + std::to_string(nv12.size()) + " bytes does not match " +
                  size_text(width_, height_) + " (" + std::to_string(frame_size_) + " bytes)");
    }
    // x264 reads the caller's planes in place (it copies them into its own frame during the call).
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    auto *luma = const_cast<std::uint8_t *>(nv12.data());
    in.img.plane[0] = luma;
    in.img.i_stride[0] = static_cast<int>(width_);
    in.img.plane[1] = luma + std::size_t{width_} * height_;
    in.img.i_stride[1] = static_cast<int>(width_);
    in.i_pts = timestamp;
    if (quantiser_)
      in.i_qpplus1 = quantiser_->qp(key_frame_wanted_ || first_frame_) + 1;
    if (key_frame_wanted_)
      in.i_type = X264_TYPE_IDR;
    else if (repeat_ && quantiser_ && !intra_refresh_)
      in.i_qpplus1 = 52; // the coarsest quantiser: every macroblock is skipped, a dozen bytes
    // With intra refresh every frame carries its intra column, which the coarsest quantiser would
    // blur for good on a still screen: repeats go through rate control, which skips the rest.
    const bool repeat = std::exchange(repeat_, false);
    auto changed = std::exchange(changed_rows_, std::nullopt);
    if (repeat)
      changed = std::pair<std::uint32_t, std::uint32_t>{0, 0};
    // Macroblocks whose rows did not change are the last frame's: x264 then skips them without a
    // search, wherever the last frame's quantiser there was at least as fine as this one's (it
    // checks that itself). Only against a frame it really coded, and never for a key frame.
    if (changed && last_coded_ && !key_frame_wanted_)
      in.prop.mb_info = unchanged_macroblocks(changed->first, changed->second);
    if (in.prop.mb_info)
      in.prop.mb_info_free = std::free;
    first_frame_ = false;
    last_coded_ = false;

    x264_nal_t *nals = nullptr;
    int nal_count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &nal_count, &in, &out);
    if (size < 0)
      return fail("Failed to encode H.264 frame");
    // Without lookahead x264 codes the frame it was given now, so the request has been served.
    key_frame_wanted_ = false;
    last_coded_ = size > 0;
    if (quantiser_)
      quantiser_->account(static_cast<std::size_t>(size), !repeat);
    if (on_frame_ && size > 0) {
      on_frame_({.qp = out.i_qpplus1 - 1,
                 .key_frame = out.b_keyframe != 0,
                 .bytes = static_cast<std::size_t>(size),
                 .psnr = out.prop.f_psnr_avg,
                 .psnr_y = out.prop.f_psnr[0]});
    }
    // The payloads of one call lie back to back, each with its start code.
    if (size == 0 || nal_count == 0)
      return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(nals[0].p_payload, nals[0].p_payload + size);
  }

  void request_key_frame() override { key_frame_wanted_ = true; }
  void next_frame_is_repeat() override { repeat_ = true; }
  void next_frame_changed_rows(std::uint32_t top, std::uint32_t bottom) override {
    changed_rows_ = std::pair{top, bottom};
  }

private:
  // One flag a macroblock, X264_MBINFO_CONSTANT where none of its rows is in [top, bottom); x264
  // frees it with the frame.
  std::uint8_t *unchanged_macroblocks(std::uint32_t top, std::uint32_t bottom) const {
    const std::size_t columns = (width_ + 15) / 16, rows = (height_ + 15) / 16;
    auto *flags = static_cast<std::uint8_t *>(std::malloc(columns * rows));
    if (!flags)
      return nullptr;
    for (std::size_t r = 0; r < rows; ++r) {
      const bool touched = top < bottom && r * 16 < bottom && (r + 1) * 16 > top;
      std::memset(flags + r * columns, touched ? 0 : X264_MBINFO_CONSTANT, columns);
    }
    return flags;
  }

  x264_t *encoder_;
  bool intra_refresh_;
  bool key_frame_wanted_ = false;
  bool repeat_ = false;
  bool first_frame_ = true;
  bool last_coded_ = false; // the last call coded its frame, so x264 holds it as the reference
  std::optional<std::pair<std::uint32_t, std::uint32_t>> changed_rows_;
  std::uint32_t width_, height_;
  std::size_t frame_size_;
  std::optional<FrameQuantiser> quantiser_;
  std::function<void(const X264FrameStats &)> on_frame_;
};

} // namespace

Result<std::unique_ptr<H264Encoder>> create_x264_encoder(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint32_t bitrate,
                                                         const X264Tuning &tuning) {
  if (fps == 0)
    return fail("Frame rate must be at least 1");
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return fail("Frame size " + size_text(width, height) + " is not an even, non-zero size");
  }
  if (bitrate < 1000)
    return fail("Bit rate " + std::to_string(bitrate) + " is below 1000 bit/s");

  x264_param_t param;
  if (x264_param_default_preset(&param, tuning.preset.c_str(), "zerolatency") < 0) {
    return fail("No encoder found");
  }
  param.i_log_level = X264_LOG_NONE;
  if (tuning.measure_psnr) {
    // x264 measures PSNR only at info level; its log lines are dropped.
    param.analyse.b_psnr = 1;
    param.i_log_level = X264_LOG_INFO;
    param.pf_log = [](void *, int, const char *, va_list) {};
  }
  param.i_threads = std::max(1, tuning.threads);
  param.i_csp = X264_CSP_NV12;
  param.i_width = static_cast<int>(width);
  param.i_height = static_cast<int>(height);
  param.i_fps_num = fps;
  param.i_fps_den = 1;
  param.b_vfr_input = 0;
  // Two seconds, counted in encoded frames, for the intra refresh period. Without it there is no
  // periodic IDR: each costs a dip in the picture, and a viewer that cannot decode asks for one.
  param.i_keyint_max = tuning.intra_refresh
                           ? static_cast<int>(std::min<std::uint64_t>(2ull * fps, 1u << 20))
                           : X264_KEYINT_MAX_INFINITE;
  param.b_intra_refresh = tuning.intra_refresh ? 1 : 0;
  param.b_repeat_headers = 1;
  // Lets each frame say which macroblocks are unchanged (next_frame_changed_rows).
  param.analyse.b_mb_info = 1;
  param.b_annexb = 1;
  // Our luma spans 0..255 with BT.601 weights; say so, or viewers stretch it as studio range.
  param.vui.b_fullrange = 1;
  param.vui.i_colmatrix = 6; // smpte170m
  std::optional<FrameQuantiser> quantiser;
  if (tuning.own_rate_control) {
    // A quantiser given with every frame; x264 then builds no half-size copy of it.
    quantiser.emplace(bitrate, fps);
    param.rc.i_rc_method = X264_RC_CQP;
    // x264 clamps every quantiser of this mode to the range its I/P/B ratios span around the
    // constant; these open it all, up to the emergency quantisers above 51 that x264 codes with
    // a coarser dead zone (there are no B frames, and every frame's quantiser is given).
    param.rc.i_qp_constant = 49;
    param.rc.f_ip_factor = 1000;
    param.rc.f_pb_factor = 10;
  } else {
    // A constant quality, capped by a VBV of the bit rate and half a second of buffer: text that
    // stands still is sharpened by the frames after it until it reaches that quality, and no frame
    // (a key frame either) can flood the link. Moving text is held to the link's rate, row by row.
    int kbit = static_cast<int>(bitrate / 1000);
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = CONSTANT_QUALITY;
    param.rc.i_vbv_max_bitrate = kbit;
    param.rc.i_vbv_buffer_size = std::max(1, kbit / 2);
  }
  for (std::size_t at = 0; at < tuning.options.size();) {
    std::size_t end = std::min(tuning.options.find(':', at), tuning.options.size());
    const std::string item = tuning.options.substr(at, end - at);
    at = end + 1;
    if (item.empty())
      continue;
    const std::size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "1" : item.substr(eq + 1);
    if (x264_param_parse(&param, name.c_str(), value.c_str()) != 0)
      return fail("Bad x264 option " + item);
  }
  if (x264_param_apply_profile(&param, "baseline") < 0)
    return fail("No encoder found");

  x264_t *encoder = x264_encoder_open(&param);
  if (!encoder)
    return fail("No encoder found");
  auto result = std::make_unique<X264Encoder>(encoder, width, height, tuning.intra_refresh,
                                              quantiser, tuning.on_frame);
  console_line("Successfully configured H.264 Software Encoder libx264!");
  return result;
}

H264EncoderNames h264_encoder_names() {
  return {"libx264 H.264 Software Encoder", "libx264 Software Encoder"};
}

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint32_t bitrate) {
  return create_x264_encoder(width, height, fps, bitrate, default_x264_tuning(width, height));
}

X264Tuning default_x264_tuning(std::uint32_t width, std::uint32_t height) {
  // One thread keeps up with 1080p30 and more threads only cost CPU there; larger screens get one
  // more slice thread per 1080p of pixels (at most four), which adds no frame of delay.
  X264Tuning tuning;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t full_hd = 1920ull * 1088;
  tuning.threads =
      static_cast<int>(std::clamp<std::uint64_t>((pixels + full_hd - 1) / full_hd, 1, 4));
  return tuning;
}

} // namespace qb
