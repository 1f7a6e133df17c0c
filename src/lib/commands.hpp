#pragma once
// The program's two commands, as the dispatcher runs them. Each answers a JSON value or an error,
// whose display text goes back to the page.
#include "lib/app_state.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace qb {

// Answers the session ID as a JSON number; the first call also starts the host engine.
rt::Async<Result<nlohmann::json>> start_host(AppState &state);

// Sends the file at `path` to the connected viewer; answers null.
rt::Async<Result<nlohmann::json>> send_file_to_client(std::string path, AppState &state);

} // namespace qb
