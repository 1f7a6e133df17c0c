#pragma once
// The shell-independent record of one command call from the page.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>

namespace qb {

struct AppState;

// Settles the page's pending call exactly once: a JSON value, or an error's display text.
using Resolver = std::function<void(std::expected<nlohmann::json, std::string>)>;

struct Invocation {
  std::string name;    // the command name, exactly as the page sent it
  nlohmann::json args; // the JSON arguments (an object for the program's commands)
  AppState *state;     // the managed application state, registered before any window exists
  Resolver resolver;
};

// The program's command handler: true when `name` is one of its commands (the invocation now
// belongs to a spawned task that answers it); false otherwise, and the shell answers "Command {}
// not found".
bool dispatch_command(Invocation invocation);

} // namespace qb
