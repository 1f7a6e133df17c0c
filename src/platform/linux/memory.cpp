#include "platform/memory.hpp"

#include <malloc.h>

namespace qb::platform {

namespace {
// glibc's own starting point for blocks it maps by themselves.
constexpr int LARGE_BLOCK = 128 * 1024;
} // namespace

// Left to itself, glibc raises the size it maps by itself to that of each large block freed, and
// its trim threshold with it; a session's large buffers then land in the arena of whichever thread
// made them and stay there once freed, since malloc_trim never trims the top of a thread's arena:
// several arenas kept about 12 MiB each after 50 sessions. A fixed size keeps such blocks mapped
// and unmapped by themselves.
void configure_allocator() {
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK);
  mallopt(M_TRIM_THRESHOLD, LARGE_BLOCK);
}

void release_free_memory() { malloc_trim(0); }

} // namespace qb::platform
