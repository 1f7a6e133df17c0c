#pragma once
// The command table behind dispatch_command, with the bodies replaceable so the table itself can be
// exercised without starting a host.
#include "lib/app_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/invocation.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace qb {

struct CommandBodies {
  std::function<rt::Async<Result<nlohmann::json>>(AppState &)> start_host;
  std::function<rt::Async<Result<nlohmann::json>>(std::string, AppState &)> send_file_to_client;
  std::function<rt::Async<Result<nlohmann::json>>(AppState &)> stop_host;
};

// The bodies of commands.hpp.
const CommandBodies &program_commands();

// dispatch_command over the given bodies.
bool dispatch_command_to(Invocation invocation, const CommandBodies &bodies);

} // namespace qb
