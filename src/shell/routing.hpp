#pragma once
// Where one call of the page's bridge goes: the program's dispatcher, one of the shell's own
// commands, or a refusal. Plain C++ so the routing can be tested without a window.
#include "shell/access.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace qb::shell {

enum class ShellCommand {
  DialogOpen,
  DialogSave,
  DialogMessage,
  OpenerOpenUrl,
  OpenerRevealItemInDir,
  AppName,
  AppVersion,
  AppIdentifier,
  WindowTitle,
  WindowInnerSize,
  WindowOuterSize,
  WebviewSize,
  WindowScaleFactor,
  WindowIsAlwaysOnTop,
  WindowIsClosable,
  WindowIsDecorated,
  WindowIsEnabled,
  WindowIsFocused,
  WindowIsFullscreen,
  WindowIsMaximizable,
  WindowIsMaximized,
  WindowIsMinimizable,
  WindowIsMinimized,
  WindowIsResizable,
  WindowIsVisible,
  NotProvided,
};

struct ToProgram {};
struct ToShell {
  ShellCommand command;
};
struct Refused {
  std::string error;
};
using Route = std::variant<ToProgram, ToShell, Refused>;

// Names without the "plugin:" prefix go to the program unchecked; the others only after the access
// check (and, for the opener's URL commands, the opener's URL scope).
Route route_call(const AccessTables &tables, std::string_view name, const nlohmann::json &args,
                 Caller caller);

// The shell command behind a granted full name; NotProvided for those this shell lacks.
ShellCommand shell_command_for(std::string_view name);

// The answer to a call that no handler takes: "Command {} not found".
std::string command_not_found(std::string_view name);
// The answer to a granted command that this shell does not implement.
std::string not_provided(std::string_view name);

// What the shell knows of the application and its window when answering a query.
struct AppFacts {
  std::string name;
  std::string version;
  std::string identifier;
};
struct WindowFacts {
  std::string title;
  int inner_width = 0, inner_height = 0; // logical pixels
  int outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  bool always_on_top = false, closable = true, decorated = true, enabled = true, focused = false,
       fullscreen = false, maximizable = true, maximized = false, minimizable = true,
       minimized = false, resizable = true, visible = true;
};

// The JSON answer of a query command; sizes in physical pixels ({"width","height"}).
nlohmann::json answer_query(ShellCommand command, const AppFacts &app, const WindowFacts &window);

// The content type of an asset by its file type.
std::string_view content_type_for(std::string_view path);

} // namespace qb::shell
