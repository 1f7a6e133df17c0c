#pragma once
// The slot where the most recent "file-transfer" channel is published.
#include "rtc/data_channel.hpp"
#include "runtime/sync.hpp"

#include <memory>

namespace qb {

// Empty (null) until a viewer opens a "file-transfer" channel. Hold its lock only to copy or
// replace the handle.
using FileChannelSlot = rt::AsyncLocked<std::shared_ptr<rtc::DataChannel>>;

} // namespace qb
