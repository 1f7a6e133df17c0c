#include "lib/startup.hpp"

#include "core/console.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"
#include "runtime/unhandled_error.hpp"
#include "shell/invocation.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace qb {
namespace {

constexpr std::chrono::seconds EXIT_STOP_LIMIT{10};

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

void build_context(ContextJob &job) {
  try {
    auto context = job.build(std::move(job.assets));
    if (context)
      job.context = std::move(*context);
    else
      std::fputs(
          ("failed to build the application context: " + context.error().display() + "\n").c_str(),
          stderr);
  } catch (const std::exception &e) {
    std::fputs((std::string("failed to build the application context: ") + e.what() + "\n").c_str(),
               stderr);
  }
}

// The context is large and built recursively; it gets its own 8 MiB stack, joined at once.
shell::AppContext context_on_large_stack(ContextBuilder build, EmbeddedAssets assets) {
  ContextJob job{build, std::move(assets), std::nullopt};
  auto ran = platform::run_on_own_thread(CONTEXT_THREAD_STACK, "gen-app-context",
                                         [&job] { build_context(job); });
  if (!ran)
    fatal("unable to create thread with 8MiB stack: " + ran.error().display());
  if (!job.context)
    fatal("the generated application context failed during creation");
  return std::move(*job.context);
}

} // namespace

void run_with(ContextBuilder build) {
  platform::configure_allocator();
  // A task that dies of an exception says so on the console instead of vanishing.
  rt::set_unhandled_error_hook(
      [](std::exception_ptr e) { console_line("Unhandled error in a task: " + rt::what_of(e)); });
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin());
  // Registered before any window exists, so every command of the page finds it.
  auto state = std::make_shared<AppState>();
  builder.manage(state);
  // A closed window ends the sharing first: the viewer's session torn down, its held keys
  // released, the relay left.
  builder.on_exit([state] { stop_host_before_exit(*state, EXIT_STOP_LIMIT); });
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
