#include "platform/memory.hpp"

#include <windows.h>

namespace qb::platform {

void release_free_memory() { HeapCompact(GetProcessHeap(), 0); }

} // namespace qb::platform
