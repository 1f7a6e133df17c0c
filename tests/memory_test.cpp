// The Linux back end's allocator set-up: large blocks a thread frees go back to the system.
#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <thread>

namespace {

constexpr std::size_t PICTURE = 12u << 20;

void *volatile kept = nullptr; // keeps the compiler from leaving the blocks out

TEST(ConfigureAllocator, LargeBlocksFreedOnAThreadDoNotStayInItsArena) {
  qb::platform::configure_allocator();
  std::size_t held_before = 0;
  std::size_t held_after = 0;
  std::thread([&] {
    held_before = mallinfo2().fordblks;
    // Left to itself, glibc would take the first free as a reason to keep the second block in
    // this thread's arena, where malloc_trim never reaches.
    for (int i = 0; i < 2; ++i) {
      kept = std::malloc(PICTURE);
      ASSERT_NE(kept, nullptr);
      std::memset(kept, 1, PICTURE);
      std::free(kept);
    }
    qb::platform::release_free_memory();
    held_after = mallinfo2().fordblks;
  }).join();
  EXPECT_LT(held_after, held_before + (1u << 20));
}

} // namespace
