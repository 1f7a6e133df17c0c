#include "lib/dispatch.hpp"

#include "lib/commands.hpp"

#include <exception>
#include <string_view>
#include <utility>

namespace qb {
namespace {

using nlohmann::json;

// The argument errors answered in place of running a command body.
std::string missing_state(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) + "`";
}

std::string bad_path(std::string_view command, std::string_view why) {
  return "invalid args `path` for command `" + std::string(command) + "`: " + std::string(why);
}

// Takes the arguments out of the invocation, runs the body and answers exactly once.
template <class Body> rt::TaskHandle spawn_command(Invocation invocation, Body body) {
  return rt::spawn(
      [inv = std::move(invocation), body = std::move(body)]() mutable -> rt::Async<void> {
        Resolver resolver = std::move(inv.resolver);
        std::expected<json, std::string> answer;
        try {
          // The call is its own statement: no temporaries inside the co_await expression.
          auto job = body(inv);
          Result<json> outcome = co_await std::move(job);
          if (outcome)
            answer = std::move(*outcome);
          else
            answer = std::unexpected(outcome.error().display());
        } catch (const std::exception &e) {
          answer = std::unexpected(std::string(e.what()));
        } catch (...) {
          answer = std::unexpected(std::string("command failed"));
        }
        inv = Invocation{};
        if (resolver)
          resolver(std::move(answer));
      });
}

} // namespace

const CommandBodies &program_commands() {
  static const CommandBodies bodies{
      [](AppState &state) { return start_host(state); },
      [](std::string path, AppState &state) { return send_file_to_client(std::move(path), state); },
      [](AppState &state) { return stop_host(state); },
  };
  return bodies;
}

bool dispatch_command_to(Invocation invocation, const CommandBodies &bodies) {
  static constexpr std::string_view SEND_FILE = "send_file_to_client";
  static constexpr std::string_view START_HOST = "start_host";
  static constexpr std::string_view STOP_HOST = "stop_host";
  const std::string &name = invocation.name;

  if (name.size() == SEND_FILE.size() && name == SEND_FILE) {
    auto body = [send = bodies.send_file_to_client](Invocation &inv) -> rt::Async<Result<json>> {
      if (!inv.state)
        co_return fail(missing_state(SEND_FILE));
      const json *path = nullptr;
      if (inv.args.is_object()) {
        auto it = inv.args.find("path");
        if (it != inv.args.end())
          path = &*it;
      }
      if (!path)
        co_return fail(bad_path(SEND_FILE, "missing required key path"));
      if (!path->is_string())
        co_return fail(bad_path(SEND_FILE, "expected a string"));
      std::string text = path->get<std::string>();
      auto job = send(std::move(text), *inv.state);
      Result<json> outcome = co_await std::move(job);
      co_return outcome;
    };
    spawn_command(std::move(invocation), std::move(body));
    return true;
  }
  for (auto [command, run] :
       {std::pair{START_HOST, &bodies.start_host}, std::pair{STOP_HOST, &bodies.stop_host}}) {
    if (name.size() != command.size() || name != command)
      continue;
    auto body = [command, run = *run](Invocation &inv) -> rt::Async<Result<json>> {
      if (!inv.state)
        co_return fail(missing_state(command));
      auto job = run(*inv.state);
      Result<json> outcome = co_await std::move(job);
      co_return outcome;
    };
    spawn_command(std::move(invocation), std::move(body));
    return true;
  }
  return false;
}

bool dispatch_command(Invocation invocation) {
  return dispatch_command_to(std::move(invocation), program_commands());
}

} // namespace qb
