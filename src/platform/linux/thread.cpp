// A joined pthread with the stack size set before it starts.
#include "platform/thread.hpp"

#include "platform/os_error.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace qb::platform {
namespace {

struct ThreadJob {
  std::string name;
  std::function<void()> run;
  std::exception_ptr thrown;
};

void *thread_main(void *arg) {
  auto *job = static_cast<ThreadJob *>(arg);
  // Linux takes at most 15 characters; a longer name is simply not set.
  pthread_setname_np(pthread_self(), job->name.c_str());
  try {
    job->run();
  } catch (...) {
    // Thrown across the join instead of ending the process from a thread nobody watches.
    job->thrown = std::current_exception();
  }
  return nullptr;
}

} // namespace

Result<> run_on_own_thread(std::size_t stack_bytes, const std::string &name,
                           std::function<void()> job) {
  ThreadJob thread_job{name, std::move(job), nullptr};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0)
    return std::unexpected(os_error(static_cast<std::uint32_t>(rc)));
  rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, thread_main, &thread_job);
  pthread_attr_destroy(&attr);
  // pthread calls give their error back instead of setting errno.
  if (rc != 0)
    return std::unexpected(os_error(static_cast<std::uint32_t>(rc)));
  pthread_join(thread, nullptr);
  if (thread_job.thrown)
    std::rethrow_exception(thread_job.thrown);
  return {};
}

} // namespace qb::platform
