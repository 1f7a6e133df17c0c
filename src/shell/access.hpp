#pragma once
// The shell's access tables: permission manifests of its command groups, the one capability of the
// program, and the tables resolved from them that every "plugin:<group>|<command>" call is checked
// against. Plain C++ so the checks can be tested without a window.
#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::shell {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Manifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

// Keyed by group name: "core", "core:app", ..., "dialog", "opener".
using Manifests = std::map<std::string, Manifest>;

enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;  // glob patterns of window labels
  std::vector<std::string> webviews; // glob patterns of web-view labels
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessTables {
  std::map<std::string, std::vector<Grant>> allowed_commands;
  std::map<std::string, std::vector<Grant>> denied_commands;
  std::map<std::string, Scope> global_scopes; // by group name
  // The program's own commands that need a grant (the others need none), by name.
  std::map<std::string, std::vector<Grant>> program_commands;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> permissions;      // "<group>:<permission or set>"
  std::vector<std::string> program_commands; // the program's commands it grants by name
};

// The twelve compiled-in manifests.
Manifests build_manifests();
// The program's one capability: the window "main", the local page, the three default sets, and
// the program's command "stop_host".
Capability main_capability();
// Expands the capability's permission sets into allowed and denied commands and global scopes.
Result<AccessTables> resolve_access(const Manifests &manifests, const Capability &capability);

// The full command name: "plugin:<name>|<command>", with a core group "core:<name>" shortened.
std::string full_command_name(std::string_view group, std::string_view command);

// "*" stands for any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct Caller {
  std::string_view window_label;
  bool local_page = true;
};

// Whether a "plugin:" command may run for the caller; the error is the refusal text.
Result<void> check_access(const AccessTables &tables, std::string_view command, Caller caller);

// Whether a command of the program may run for the caller: one with no entry in the tables needs
// no grant; one with an entry only runs for a caller its grants cover.
Result<void> check_program_access(const AccessTables &tables, std::string_view command,
                                  Caller caller);

// A URL passes a group's scope when it matches one allowed pattern ("url" key) and no denied one.
bool url_in_scope(const Scope &scope, std::string_view url);

} // namespace qb::shell
