// The Linux back end's OS errors, random source and own-stack threads.
#include "platform/os_error.hpp"
#include "platform/random_source.hpp"
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace qb;

// Each text is the system's message followed by the code; 0 gives the success text and the
// unassigned 100000 gives the unknown-error text.
TEST(OsErrorTest, TextIsTheSystemsMessageAndTheCode) {
  struct Case {
    std::uint32_t code;
    const char *display;
  };
  const Case cases[] = {
      {2, "No such file or directory (os error 2)"},      {13, "Permission denied (os error 13)"},
      {28, "No space left on device (os error 28)"},      {0, "Success (os error 0)"},
      {100000, "Unknown error 100000 (os error 100000)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(platform::os_error(c.code).display(), c.display);
  EXPECT_EQ(platform::os_error(std::errc::file_exists).display(), "File exists (os error 17)");
  // last_os_error reads errno when it is called, so setting errno just before gives a known code,
  // EACCES being 13 here.
  errno = EACCES;
  EXPECT_EQ(platform::last_os_error().display(), "Permission denied (os error 13)");
}

TEST(RandomSourceTest, FillsEveryByte) {
  // 4 KiB of zeros, or the same 4 KiB twice, would mean nothing was drawn.
  std::vector<std::uint8_t> first(4096, 0), second(4096, 0);
  ASSERT_TRUE(platform::fill_random(first));
  ASSERT_TRUE(platform::fill_random(second));
  EXPECT_NE(first, second);
  // 4096 random bytes hold about 16 zeros on average (4096 / 256), so requiring more than 3900
  // nonzero bytes leaves a wide margin yet catches a partial fill.
  EXPECT_GT(std::count_if(first.begin(), first.end(), [](auto b) { return b != 0; }), 3900);
  EXPECT_TRUE(platform::fill_random({}));
}

struct SeenThread {
  std::thread::id id;
  std::size_t stack = 0;
  std::string name;
};

// Reads the calling thread's id, its stack size from its pthread attributes, and its name, which
// Linux limits to 16 bytes including the null.
SeenThread this_thread_seen() {
  SeenThread seen{std::this_thread::get_id()};
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &seen.stack);
  pthread_attr_destroy(&attr);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  return seen;
}

TEST(OwnThreadTest, RunsTheJobOnANewThreadWithItsStackAndNameAndWaits) {
  // For 1, 8 and 32 MiB, the stack must be at least the size asked for and less than 1 MiB larger,
  // which allows it to be rounded up.
  for (std::size_t stack : {std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{32} << 20}) {
    SeenThread seen;
    auto ran =
        platform::run_on_own_thread(stack, "qb-own-thread", [&] { seen = this_thread_seen(); });
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_NE(seen.id, std::this_thread::get_id());
    EXPECT_GE(seen.stack, stack);
    EXPECT_LT(seen.stack, stack + (std::size_t{1} << 20));
    EXPECT_EQ(seen.name, "qb-own-thread");
  }
}

TEST(OwnThreadTest, NoThreadForAStackThatCannotExist) {
  bool ran_job = false;
  // A 1 << 62 byte stack cannot be reserved, so no thread starts, the job never runs, and the
  // error carries the OS code.
  auto ran = platform::run_on_own_thread(std::size_t{1} << 62, "qb-huge", [&] { ran_job = true; });
  ASSERT_FALSE(ran);
  EXPECT_FALSE(ran_job);
  EXPECT_TRUE(ran.error().display().ends_with(")")) << ran.error().display();
  EXPECT_NE(ran.error().display().find(" (os error "), std::string::npos) << ran.error().display();
}

TEST(OwnThreadTest, AnExceptionOfTheJobComesOutOfTheCall) {
  EXPECT_THROW((void)platform::run_on_own_thread(std::size_t{1} << 20, "qb-thrower",
                                                 [] { throw std::runtime_error("thrown"); }),
               std::runtime_error);
}

} // namespace
