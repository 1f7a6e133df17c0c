#pragma once
// Process start-up: registers the shell's plugins, the application state and the command handler,
// builds the application context on a large-stack thread and hands the main thread to the shell.
#include "lib/configuration.hpp"

namespace qb {

// Never returns: the process ends with the shell's event loop, or with code 101 on a failed start.
[[noreturn]] void run();

using ContextBuilder = Result<shell::AppContext> (*)(EmbeddedAssets);

// run with another context builder, so tests can make the context fail.
[[noreturn]] void run_with(ContextBuilder build);

// The stack of the context-building thread.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

} // namespace qb
