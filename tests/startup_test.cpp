// Start-up: the context is built on its own 8 MiB thread, and a failed context ends the process
// with code 101 before any window exists.
#include "core/console.hpp"
#include "lib/startup.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

qb::Result<qb::shell::AppContext> failing_builder(qb::EmbeddedAssets) {
  return qb::fail("no context today");
}

// Reports the thread it runs on, then fails.
qb::Result<qb::shell::AppContext> reporting_builder(qb::EmbeddedAssets assets) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  bool table = assets.assets.data() == qb::all_assets().data() &&
               assets.assets.size() == qb::all_assets().size();
  bool hash = assets.global_script_hashes ==
              std::vector<std::string>{std::string(qb::global_script_hash())};
  std::fprintf(stderr, "stack %zu name %s table %d hash %d pages %zu\n", stack, name, table, hash,
               assets.page_script_hashes.size());
  return qb::fail("reported");
}

// Runs a task that dies of an exception, then fails, so the process ends.
qb::Result<qb::shell::AppContext> builder_with_a_failing_task(qb::EmbeddedAssets) {
  qb::rt::spawn([]() -> qb::rt::Async<void> {
    co_await qb::rt::sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("lost in a task");
  }).wait();
  return qb::fail("after the task");
}

// Console lines marked, on standard error where the death test reads.
[[noreturn]] void run_with_marked_console(qb::ContextBuilder build) {
  qb::set_console_sink([](std::string_view line) {
    std::fprintf(stderr, "console: %.*s\n", static_cast<int>(line.size()), line.data());
  });
  qb::run_with(build);
}

} // namespace

TEST(StartupDeathTest, ATaskErrorIsAConsoleLine) {
  EXPECT_EXIT(run_with_marked_console(&builder_with_a_failing_task), ::testing::ExitedWithCode(101),
              "console: Unhandled error in a task: lost in a task\n");
}

TEST(StartupDeathTest, FailedContextExitsWith101) {
  EXPECT_EXIT(qb::run_with(&failing_builder), ::testing::ExitedWithCode(101),
              "no context today\n(.|\n)*the generated application context failed during creation");
}

TEST(StartupDeathTest, ContextIsBuiltOnA8MiBThreadWithTheAssets) {
  EXPECT_EXIT(qb::run_with(&reporting_builder), ::testing::ExitedWithCode(101),
              "stack 8388608 name gen-app-context table 1 hash 1 pages 0");
}

// With no address space left for an 8 MiB stack, the thread cannot be created.
[[noreturn]] void run_without_room_for_the_thread() {
  qb::rt::pool(); // the run-time's own threads, which the application state's mutex brings up
  long pages = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1)
      pages = 0;
    std::fclose(f);
  }
  rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  rlimit limit{size + 2 * 1024 * 1024, size + 2 * 1024 * 1024};
  setrlimit(RLIMIT_AS, &limit);
  qb::run_with(&failing_builder);
}

TEST(StartupDeathTest, NoThreadExitsWith101) {
  EXPECT_EXIT(run_without_room_for_the_thread(), ::testing::ExitedWithCode(101),
              "unable to create thread with 8MiB stack: .+");
}
