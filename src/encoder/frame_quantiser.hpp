#pragma once
// Each frame's quantiser for x264's constant-quantiser mode: a fine, steady quality wherever the
// link can carry it, held under a VBV of the link's rate with half a second of buffer. A frame's
// size is predicted from FrameDetail's measure before it is coded, so x264 need not analyse a
// half-size copy of every frame as its own rate control does; that look is a fifth of its time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qb {

enum class FrameKind {
  key,     // an IDR: the whole picture, intra
  changed, // a frame with rows that changed
};

class FrameQuantiser {
public:
  FrameQuantiser(std::uint32_t bitrate, std::uint32_t fps);

  // The quantiser for a key or changed frame of this detail. A changed frame moves from the last
  // one's quantiser only by a few steps towards what brings it to its share of the link (more
  // while the buffer is low, less as it fills): a jumping quantiser leaves coarse frames that the
  // next ones pay for again. Always coarse enough that the frame is predicted to take at most half
  // of the buffer still free; above MAX_NORMAL_QP only when a frame at 51 would take most of it.
  int for_frame(FrameKind kind, double detail) const;

  // A repeat of a still picture may code its coarser rows finer. A row: its detail on its own and
  // the quantiser it shows now.
  struct Row {
    double detail;
    int qp;
  };
  // Whether a refinement to `qp` fits now: none while the link still carries more than
  // REFINE_FILL of a buffer, so a refinement never holds back what comes next for long, and none
  // predicted to take more than KEY_ROOM of the buffer still free. Predicted from what a key frame
  // costs, corrected by what refinements have cost against that.
  bool refinement_fits(std::span<const Row> rows, int qp) const;
  // What a refinement to `qp` cost; the buffer takes it, and the correction learns from it.
  void refined(std::span<const Row> rows, int qp, std::size_t bytes);

  // What a frame cost: the buffer takes it, and the prediction for its kind learns from it.
  // `kind` is empty for a plain repeat, which only the buffer sees.
  void coded(std::optional<FrameKind> kind, double detail, int qp, std::size_t bytes);

  double buffered_bits() const { return fill_; }

  static constexpr int MIN_QP = 0;
  // The finest for a key frame or a frame that changed: a moving picture is not looked at as
  // closely, and finer would cost the CPU of coding it for little.
  static constexpr int MOVING_QP = 8;
  static constexpr int MAX_NORMAL_QP = 51;
  // x264's emergency quantisers, coded with a coarser dead zone, only where 51 would take most of
  // the buffer.
  static constexpr int MAX_QP = 69;

private:
  // log2(bits per unit of detail) at every third quantiser, where seen; between them it is
  // interpolated, and beyond them the bits halve every 6 / slope steps. Bits do not fall evenly
  // with the quantiser: on dense text a frame at 51 may cost thousands of times one at 69, where
  // the dead zone takes every coefficient. The slope beyond what was seen is not known: a
  // cautious guess takes it steep going finer and shallow going coarser, so it never predicts too
  // few bits.
  struct Model {
    static constexpr int STEP = 3, POINTS = MAX_QP / STEP + 1;
    std::array<double, POINTS> at;
    std::array<bool, POINTS> seen{};
    double nominal, steep, shallow;
    Model(double qp, double log_bits, double nominal, double steep, double shallow);
    double bits(double qp, double detail, bool cautious) const;
    // The quantiser at which the nominal (or cautious) prediction is `bits`.
    double qp_for(double bits, double detail, bool cautious) const;
    void learn(double qp, double detail, double bits);

  private:
    double log_bits(double qp, bool cautious) const;
  };
  Model &model(FrameKind kind);
  const Model &model(FrameKind kind) const;
  // The finest quantiser from `qp` on at which the cautious prediction fits `room`.
  static double fitting(const Model &m, double qp, double detail, double room);

  double rate_;     // bits a frame interval drains
  double capacity_; // bits of buffer
  double fill_ = 0; // bits not yet drained
  double refinement_bits(std::span<const Row> rows, int qp) const;

  Model key_, changed_;
  double refine_error_ = 0; // log2 of what refinements cost against their prediction
  double changed_qp_ = 30;  // the last key or changed frame's, and its detail
  double last_detail_ = 0, last_bits_ = 0;
  bool changed_seen_ = false;
};

} // namespace qb
