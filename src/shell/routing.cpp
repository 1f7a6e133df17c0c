/*
 * Decides where a command call from the page goes and builds the shell's own answers. route_call
 * checks access first: check_program_access for the program's commands and check_access for
 * "plugin:" ones. It then maps a plugin name to a ShellCommand and, for open_url, checks the URL
 * against the opener scope. answer_query turns app and window facts into a query's JSON answer,
 * and content_type_for picks the type an asset is served with.
 */
#include "shell/routing.hpp"
#include "shell/text.hpp"

#include <cmath>
#include <map>

namespace qb::shell {

std::string command_not_found(std::string_view name) { return cat("Command ", name, " not found"); }

std::string not_provided(std::string_view name) {
  return cat(name, " is not provided by this shell");
}

ShellCommand shell_command_for(std::string_view name) {
  // The transparent comparator lets find take the string_view without building a string.
  static const std::map<std::string, ShellCommand, std::less<>> commands = {
      {"plugin:dialog|open", ShellCommand::DialogOpen},
      {"plugin:dialog|save", ShellCommand::DialogSave},
      {"plugin:dialog|message", ShellCommand::DialogMessage},
      {"plugin:opener|open_url", ShellCommand::OpenerOpenUrl},
      {"plugin:opener|reveal_item_in_dir", ShellCommand::OpenerRevealItemInDir},
      {"plugin:app|name", ShellCommand::AppName},
      {"plugin:app|version", ShellCommand::AppVersion},
      {"plugin:app|identifier", ShellCommand::AppIdentifier},
      {"plugin:window|title", ShellCommand::WindowTitle},
      {"plugin:window|inner_size", ShellCommand::WindowInnerSize},
      {"plugin:window|outer_size", ShellCommand::WindowOuterSize},
      {"plugin:webview|webview_size", ShellCommand::WebviewSize},
      {"plugin:window|scale_factor", ShellCommand::WindowScaleFactor},
      {"plugin:window|is_always_on_top", ShellCommand::WindowIsAlwaysOnTop},
      {"plugin:window|is_closable", ShellCommand::WindowIsClosable},
      {"plugin:window|is_decorated", ShellCommand::WindowIsDecorated},
      {"plugin:window|is_enabled", ShellCommand::WindowIsEnabled},
      {"plugin:window|is_focused", ShellCommand::WindowIsFocused},
      {"plugin:window|is_fullscreen", ShellCommand::WindowIsFullscreen},
      {"plugin:window|is_maximizable", ShellCommand::WindowIsMaximizable},
      {"plugin:window|is_maximized", ShellCommand::WindowIsMaximized},
      {"plugin:window|is_minimizable", ShellCommand::WindowIsMinimizable},
      {"plugin:window|is_minimized", ShellCommand::WindowIsMinimized},
      {"plugin:window|is_resizable", ShellCommand::WindowIsResizable},
      {"plugin:window|is_visible", ShellCommand::WindowIsVisible},
  };
  auto it = commands.find(name);
  return it == commands.end() ? ShellCommand::NotProvided : it->second;
}

Route route_call(const AccessTables &tables, std::string_view name, const nlohmann::json &args,
                 Caller caller) {
  // A name without "plugin:" belongs to the program. It is refused only when the capability lists
  // it and its grants do not cover the caller.
  if (!name.starts_with("plugin:")) {
    if (auto allowed = check_program_access(tables, name, caller); !allowed)
      return Refused{allowed.error().display()};
    return ToProgram{};
  }
  if (auto allowed = check_access(tables, name, caller); !allowed)
    return Refused{allowed.error().display()};
  // An allowed name the shell does not list still routes to the shell, as NotProvided.
  ShellCommand command = shell_command_for(name);
  if (command == ShellCommand::OpenerOpenUrl) {
    // The ternary yields end() for a non-object, so the single test below refuses a non-object, a
    // missing key or a non-string value.
    auto url = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string())
      return Refused{cat(name, ": missing text argument \"url\"")};
    auto scope = tables.global_scopes.find("opener");
    if (scope == tables.global_scopes.end() ||
        !url_in_scope(scope->second, url->get<std::string>()))
      return Refused{
          cat(name, ": the URL ", url->get<std::string>(), " is outside the allowed scope")};
  }
  return ToShell{command};
}

nlohmann::json answer_query(ShellCommand command, const AppFacts &app, const WindowFacts &w) {
  // Logical sizes are reported in physical pixels: each side is multiplied by the scale factor and
  // rounded half away from zero, so 801 at 1.5 gives 1202.
  auto physical = [&](int width, int height) {
    return nlohmann::json{{"width", static_cast<long>(std::lround(width * w.scale_factor))},
                          {"height", static_cast<long>(std::lround(height * w.scale_factor))}};
  };
  switch (command) {
  case ShellCommand::AppName:
    return app.name;
  case ShellCommand::AppVersion:
    return app.version;
  case ShellCommand::AppIdentifier:
    return app.identifier;
  case ShellCommand::WindowTitle:
    return w.title;
  case ShellCommand::WindowInnerSize:
  case ShellCommand::WebviewSize:
    return physical(w.inner_width, w.inner_height);
  case ShellCommand::WindowOuterSize:
    return physical(w.outer_width, w.outer_height);
  case ShellCommand::WindowScaleFactor:
    return w.scale_factor;
  case ShellCommand::WindowIsAlwaysOnTop:
    return w.always_on_top;
  case ShellCommand::WindowIsClosable:
    return w.closable;
  case ShellCommand::WindowIsDecorated:
    return w.decorated;
  case ShellCommand::WindowIsEnabled:
    return w.enabled;
  case ShellCommand::WindowIsFocused:
    return w.focused;
  case ShellCommand::WindowIsFullscreen:
    return w.fullscreen;
  case ShellCommand::WindowIsMaximizable:
    return w.maximizable;
  case ShellCommand::WindowIsMaximized:
    return w.maximized;
  case ShellCommand::WindowIsMinimizable:
    return w.minimizable;
  case ShellCommand::WindowIsMinimized:
    return w.minimized;
  case ShellCommand::WindowIsResizable:
    return w.resizable;
  case ShellCommand::WindowIsVisible:
    return w.visible;
  // Commands that are not queries, such as dialog, opener or NotProvided, answer JSON null.
  default:
    return nullptr;
  }
}

std::string_view content_type_for(std::string_view path) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {"html", "text/html"},      {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},         {"png", "image/png"},
      {"svg", "image/svg+xml"},   {"ico", "image/x-icon"},     {"json", "application/json"},
      {"woff2", "font/woff2"},    {"wasm", "application/wasm"}};
  // Only a dot after the last slash starts an extension. "dir.v2/file" has none, and
  // "assets/App.JS" yields "js" after lowercasing, so it is served as text/javascript. A trailing
  // dot gives an empty extension and the octet-stream default.
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

} // namespace qb::shell
