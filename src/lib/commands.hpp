#pragma once
// The program's commands, as the dispatcher runs them. Each answers a JSON value or an error,
// whose display text goes back to the page.
#include "lib/app_state.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace qb {

// Answers the session ID as a JSON number; the first call, and the first after a stop_host, also
// starts the host engine.
rt::Async<Result<nlohmann::json>> start_host(AppState &state);

// Ends the host engine, if one runs: its viewer's session torn down, the relay left. Answers null
// once the engine has ended; the session ID stays for the next start_host.
rt::Async<Result<nlohmann::json>> stop_host(AppState &state);

// stop_host for the end of the process, from a thread outside the run-time: waits at most
// `limit` for the engine to end.
void stop_host_before_exit(AppState &state, std::chrono::milliseconds limit);

// Sends the file at `path` to the connected viewer; answers null.
rt::Async<Result<nlohmann::json>> send_file_to_client(std::string path, AppState &state);

} // namespace qb
