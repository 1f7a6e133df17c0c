// H.264 on libx264: constrained baseline for WebRTC viewers, low latency (each call returns the
// frame it was given), SPS/PPS before every IDR, and an IDR whenever the viewer asks. There is no
// periodic IDR: a viewer that lost a packet asks for one.
#include "encoder/x264_encoder.hpp"

#include "core/console.hpp"
#include "encoder/frame_detail.hpp"
#include "encoder/frame_quantiser.hpp"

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

// For x264's own rate control: finer would spend a moving screen's bits on detail the VBV takes
// back; coarser leaves a still page visibly soft.
constexpr float CONSTANT_QUALITY = 20;

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Quantiser steps a refining repeat goes finer.
constexpr int REFINE_STEP = 8;

class X264Encoder final : public H264Encoder {
public:
  X264Encoder(x264_t *encoder, std::uint32_t width, std::uint32_t height, bool intra_refresh,
              std::optional<FrameQuantiser> quantiser,
              std::function<void(const X264FrameStats &)> on_frame)
      : encoder_(encoder), intra_refresh_(intra_refresh), width_(width), height_(height),
        frame_size_(std::size_t{width} * height * 3 / 2), quantiser_(quantiser),
        detail_(width, height), row_qp_((height + 15) / 16, FrameQuantiser::MAX_QP),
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
    if (key_frame_wanted_)
      in.i_type = X264_TYPE_IDR;
    // What the quantiser is told of this frame: its kind (none for a plain repeat) and detail.
    std::optional<FrameKind> kind;
    std::optional<int> refinement; // or a repeat that codes coarse rows finer, at this quantiser
    double detail = 0;
    int qp = 0;
    std::pair<std::uint32_t, std::uint32_t> rows{0, height_};
    if (quantiser_) {
      const auto plane = nv12.first(std::size_t{width_} * height_);
      if (key_frame_wanted_ || first_frame_) {
        detail_.measure(plane, 0, height_);
        detail = detail_.intra_total();
        kind = FrameKind::key;
        qp = quantiser_->for_frame(*kind, detail);
      } else if (!repeat_) {
        rows = changed_rows_.value_or(rows);
        detail = detail_.measure(plane, rows.first, rows.second);
        kind = FrameKind::changed;
        qp = quantiser_->for_frame(*kind, detail);
      } else {
        if (!intra_refresh_)
          refinement = plan_refinement();
        // A plain repeat skips every macroblock, a dozen bytes. With intra refresh each frame
        // carries its intra column, which a coarse quantiser would blur for good on a still screen.
        qp = refinement ? *refinement : intra_refresh_ ? last_qp_ : FrameQuantiser::MAX_QP;
      }
      in.i_qpplus1 = qp + 1;
    }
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
    if (quantiser_) {
      if (refinement)
        quantiser_->refined(rows_, qp, static_cast<std::size_t>(size));
      else
        quantiser_->coded(kind, detail, qp, static_cast<std::size_t>(size));
      if (size > 0)
        note_coded(kind, refinement.has_value(), qp, rows);
    }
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
  // A repeat that codes the coarsest rows finer, by as many steps (up to REFINE_STEP) as the link
  // has room for now.
  std::optional<int> plan_refinement() {
    rows_.clear();
    for (std::uint32_t r = 0; r < row_qp_.size(); ++r)
      rows_.push_back({detail_.intra(r), row_qp_[r]});
    const int top = coarsest();
    for (int target = std::max(FrameQuantiser::MIN_QP, top - REFINE_STEP); target < top; ++target) {
      if (quantiser_->refinement_fits(rows_, target))
        return target;
    }
    return std::nullopt;
  }

  int coarsest() const { return *std::max_element(row_qp_.begin(), row_qp_.end()); }

  // Which quantiser each macroblock row now shows (x264 skips what it need not code again).
  void note_coded(std::optional<FrameKind> kind, bool refinement, int qp,
                  std::pair<std::uint32_t, std::uint32_t> rows) {
    last_qp_ = qp;
    for (std::uint32_t r = 0; r < row_qp_.size(); ++r) {
      const bool touched = r * 16 < rows.second && (r + 1) * 16 > rows.first;
      if (kind == FrameKind::key || (kind == FrameKind::changed && touched) ||
          (refinement && row_qp_[r] > qp))
        row_qp_[r] = qp;
    }
  }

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
  FrameDetail detail_;
  std::vector<int> row_qp_; // per macroblock row
  std::vector<FrameQuantiser::Row> rows_;
  int last_qp_ = FrameQuantiser::MAX_QP;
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
    // A quantiser given with every frame (FrameQuantiser); x264 then builds no half-size copy of
    // it.
    quantiser.emplace(bitrate, fps);
    param.rc.i_rc_method = X264_RC_CQP;
    // x264 clamps every quantiser of this mode to the range its I and B ratios span around the
    // constant (each ratio taken between 0.01 and 10): these span all of them. There are no B
    // frames, every frame's quantiser is given, and the I ratio serves only forced intra blocks
    // without psycho-visual tuning, which this preset keeps on.
    param.rc.i_qp_constant = 30;
    param.rc.f_ip_factor = 0.01f;
    param.rc.f_pb_factor = 0.01f;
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
