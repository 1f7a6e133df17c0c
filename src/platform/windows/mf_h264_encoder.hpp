#pragma once
// The Media Foundation encoder over a transform of the caller's choosing, open to tests.
#include "encoder/h264_encoder.hpp"

#include <cstdint>
#include <memory>

struct IMFTransform;

namespace qb::win {

// Takes its own reference to `transform`, already configured; `fps` >= 1.
std::unique_ptr<H264Encoder> make_mf_h264_encoder(IMFTransform *transform, std::uint32_t fps);

} // namespace qb::win
