#include "platform/memory.hpp"

#include <windows.h>

namespace qb::platform {

// The process heap gives large blocks back by itself.
void configure_allocator() {}

void release_free_memory() { HeapCompact(GetProcessHeap(), 0); }

} // namespace qb::platform
