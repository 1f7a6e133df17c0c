#include "lib/startup.hpp"

#include "lib/app_state.hpp"
#include "lib/console.hpp"
#include "lib/invocation.hpp"
#include "runtime/unhandled_error.hpp"
#include "shell/shell.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace qb {
namespace {

[[noreturn]] void fatal(const std::string &message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(101);
}

struct ContextJob {
  ContextBuilder build;
  EmbeddedAssets assets;
  std::optional<shell::AppContext> context; // empty when building failed
};

void *build_context(void *arg) {
  auto *job = static_cast<ContextJob *>(arg);
  pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    auto context = job->build(std::move(job->assets));
    if (context)
      job->context = std::move(*context);
    else
      std::fputs(
          ("failed to build the application context: " + context.error().display() + "\n").c_str(),
          stderr);
  } catch (const std::exception &e) {
    std::fputs((std::string("failed to build the application context: ") + e.what() + "\n").c_str(),
               stderr);
  }
  return nullptr;
}

// The context is large and built recursively; it gets its own 8 MiB stack, joined at once.
shell::AppContext context_on_large_stack(ContextBuilder build, EmbeddedAssets assets) {
  ContextJob job{build, std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context)
    fatal("the generated application context failed during creation");
  return std::move(*job.context);
}

} // namespace

void run_with(ContextBuilder build) {
  // A task that dies of an exception says so on the console instead of vanishing.
  rt::set_unhandled_error_hook(
      [](std::exception_ptr e) { console_line("Unhandled error in a task: " + rt::what_of(e)); });
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin());
  // Registered before any window exists, so every command of the page finds it.
  builder.manage(std::make_shared<AppState>());
  builder.plugin(shell::opener_plugin());
  builder.invoke_handler(&dispatch_command);
  EmbeddedAssets assets = make_embedded_assets();
  shell::AppContext context = context_on_large_stack(build, std::move(assets));
  auto app = builder.build(std::move(context));
  if (!app)
    fatal("error while running application: " + app.error().display());
  app->run();
}

void run() { run_with(&build_app_context); }

} // namespace qb
