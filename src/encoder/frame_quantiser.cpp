#include "encoder/frame_quantiser.hpp"

#include <algorithm>
#include <cmath>

namespace qb {
namespace {

// The most of a buffer the link may still carry when a refinement is sent.
constexpr double REFINE_FILL = 0.9;
// The share of the free buffer a key frame or a refinement may take (a changed frame half): the
// frames after them are cheap, unless the screen moves, and then the buffer is left room.
constexpr double KEY_ROOM = 0.6;
// What a frame costs whatever its detail (headers, the skipped macroblocks' runs).
constexpr double OVERHEAD_BITS = 400;

// The whole quantiser at or above `qp`, a rounding error below a whole one counting as that one.
int whole_up(double qp) { return static_cast<int>(std::ceil(qp - 1e-9)); }

} // namespace

FrameQuantiser::Model::Model(double qp, double log_bits, double nominal, double steep,
                             double shallow)
    : nominal(nominal), steep(steep), shallow(shallow) {
  at.fill(0);
  const int i = std::clamp(static_cast<int>(std::lround(qp / STEP)), 0, POINTS - 1);
  at[i] = log_bits;
  seen[i] = true;
}

double FrameQuantiser::Model::log_bits(double qp, bool cautious) const {
  qp = std::clamp(qp, 0.0, double(MAX_QP));
  const int lo = std::min(static_cast<int>(qp / STEP), POINTS - 1);
  const int hi = std::min(lo + 1, POINTS - 1);
  if (seen[lo] && seen[hi]) {
    const double t = lo == hi ? 0 : (qp - lo * STEP) / STEP;
    return at[lo] + t * (at[hi] - at[lo]);
  }
  // From the nearest point seen, finer or coarser.
  int near = -1;
  for (int d = 0; d < POINTS && near < 0; ++d) {
    if (lo - d >= 0 && seen[lo - d])
      near = lo - d;
    else if (hi + d < POINTS && seen[hi + d])
      near = hi + d;
  }
  const double from = near * STEP;
  const double slope = !cautious ? nominal : qp < from ? steep : shallow;
  return at[near] - slope * (qp - from) / 6;
}

double FrameQuantiser::Model::bits(double qp, double detail, bool cautious) const {
  return OVERHEAD_BITS + std::max(detail, 1.0) * std::exp2(log_bits(qp, cautious));
}

double FrameQuantiser::Model::qp_for(double bits, double detail, bool cautious) const {
  // The prediction falls with the quantiser: halve the range for where it meets `bits`.
  double fine = MIN_QP, coarse = MAX_QP;
  if (this->bits(coarse, detail, cautious) > bits)
    return coarse;
  if (this->bits(fine, detail, cautious) <= bits)
    return fine;
  for (int i = 0; i < 24; ++i) {
    const double mid = (fine + coarse) / 2;
    (this->bits(mid, detail, cautious) > bits ? fine : coarse) = mid;
  }
  return coarse;
}

void FrameQuantiser::Model::learn(double qp, double detail, double bits) {
  // A frame of next to nothing says nothing about the bits per detail.
  if (bits < 4 * OVERHEAD_BITS)
    return;
  qp = std::clamp(qp, 0.0, double(MAX_QP));
  const double seen_here = std::log2(std::max(bits - OVERHEAD_BITS, 1.0) / std::max(detail, 1.0));
  const double before = log_bits(qp, false);
  // The points either side move most; those further off follow a quarter of the way, as the content
  // itself may have changed.
  const int lo = std::min(static_cast<int>(qp / STEP), POINTS - 1);
  const int hi = std::min(lo + 1, POINTS - 1);
  for (int i = 0; i < POINTS; ++i) {
    if (i == lo || i == hi) {
      const double here = seen_here - nominal * (i * STEP - qp) / 6;
      at[i] = seen[i] ? at[i] + 0.6 * (here - at[i]) : here;
      seen[i] = true;
    } else if (seen[i] && std::abs(i - lo) > 2) {
      at[i] += 0.25 * (seen_here - before);
    }
  }
  // Never more bits at a coarser quantiser.
  for (int i = hi + 1; i < POINTS; ++i)
    if (seen[i])
      at[i] = std::min(at[i], at[hi]);
  for (int i = lo - 1; i >= 0; --i)
    if (seen[i])
      at[i] = std::max(at[i], at[lo]);
}

FrameQuantiser::FrameQuantiser(std::uint32_t bitrate, std::uint32_t fps)
    : rate_(double(bitrate) / fps), capacity_(bitrate / 2.0),
      // First guesses, on the high side so the first frame of a kind comes out coarse rather than
      // too large (the repeats after it sharpen it); each kind then learns its own.
      key_{45, std::log2(0.04), 1.2, 1.6, 0.7}, changed_{45, std::log2(0.01), 1.2, 1.6, 0.7} {}

FrameQuantiser::Model &FrameQuantiser::model(FrameKind kind) {
  return kind == FrameKind::key ? key_ : changed_;
}

const FrameQuantiser::Model &FrameQuantiser::model(FrameKind kind) const {
  return kind == FrameKind::key ? key_ : changed_;
}

double FrameQuantiser::fitting(const Model &m, double qp, double detail, double room) {
  return m.bits(qp, detail, true) <= room ? qp : std::max(qp, m.qp_for(room, detail, true));
}

int FrameQuantiser::for_frame(FrameKind kind, double detail) const {
  const Model &m = model(kind);
  const double free = std::max(capacity_ - fill_, rate_);
  double qp = MOVING_QP;
  if (kind != FrameKind::key && changed_seen_) {
    // A share of the link that grows while the buffer is low and shrinks as it fills.
    const double share = rate_ * std::clamp(2 * free / capacity_, 0.5, 1.5);
    const double wanted = m.qp_for(share, detail, false);
    // Finer by small steps (each costs the frames after it too, as they code the sharper
    // picture), larger ones while the frames come out well under their share or the change is
    // much smaller than the last; coarser at once when over.
    const double under = last_bits_ / share;
    double finer = detail < last_detail_ / 4 ? 12.0 : under < 0.25 ? 6.0 : under < 0.5 ? 3.0 : 1.5;
    // A buffer filling up gets no finer steps but small ones, and an overflowing one none: what
    // it holds has to drain first.
    if (fill_ > capacity_ / 2)
      finer = fill_ > capacity_ ? 0.0 : std::min(finer, 1.5);
    qp = std::max(changed_qp_ + std::clamp(wanted - changed_qp_, -finer, 6.0), double(MOVING_QP));
  }
  const double room = kind == FrameKind::key ? KEY_ROOM * free : free / 2;
  const int fit = whole_up(fitting(m, qp, detail, room));
  if (fit <= MAX_NORMAL_QP)
    return std::max(fit, MIN_QP);
  // Above 51 only what would take most of the buffer at 51, and back down from there by the
  // same small steps.
  if (qp <= MAX_NORMAL_QP && m.bits(MAX_NORMAL_QP, detail, true) <= 0.75 * free)
    return MAX_NORMAL_QP;
  const double needed = fitting(m, std::max(qp, double(MAX_NORMAL_QP)), detail, room);
  return std::min(whole_up(needed), MAX_QP);
}

double FrameQuantiser::refinement_bits(std::span<const Row> rows, int qp) const {
  // What coding the rows whole at the finer quantiser costs more than at theirs, as a key frame
  // would, corrected by what refinements have cost against that.
  double bits = 0;
  for (const Row &r : rows) {
    if (r.qp > qp)
      bits += key_.bits(qp, r.detail, false) - key_.bits(r.qp, r.detail, false);
  }
  return std::max(bits, 0.0) * std::exp2(refine_error_);
}

bool FrameQuantiser::refinement_fits(std::span<const Row> rows, int qp) const {
  return fill_ <= REFINE_FILL * capacity_ &&
         refinement_bits(rows, qp) <= KEY_ROOM * (capacity_ - fill_);
}

void FrameQuantiser::refined(std::span<const Row> rows, int qp, std::size_t bytes) {
  const double predicted = refinement_bits(rows, qp);
  coded(std::nullopt, 0, qp, bytes);
  // Up at once, down by small steps: on some screens a step finer costs next to nothing (the
  // dead zone still takes every coefficient) and the next one a great deal.
  if (predicted > 0) {
    const double off = std::log2(std::max(bytes * 8.0, 1.0) / predicted);
    refine_error_ = std::clamp(refine_error_ + std::clamp(off, -0.5, 8.0), -6.0, 6.0);
  }
}

void FrameQuantiser::coded(std::optional<FrameKind> kind, double detail, int qp,
                           std::size_t bytes) {
  const double bits = double(bytes) * 8;
  fill_ = std::max(0.0, fill_ + bits - rate_);
  // With the link idle, an old surprise is slowly forgotten, so a refinement is tried again.
  if (!kind && fill_ == 0)
    refine_error_ = std::max(0.0, refine_error_ - 0.25);
  if (!kind || bits <= 0)
    return;
  model(*kind).learn(qp, detail, bits);
  // After a key frame, moving rows start from its quantiser.
  changed_qp_ = qp;
  changed_seen_ = true;
  last_detail_ = detail;
  last_bits_ = bits;
}

} // namespace qb
