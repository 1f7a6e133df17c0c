#pragma once
// The desktop window shell: one web-view window per configured window, its page served from the
// context's assets, and the page's invoke bridge to the shell's plugins and the program's commands.
#include "core/error.hpp"
#include "shell/app_context.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb::shell {

// The URL scheme and host the page is served from; the bridge answers only this origin.
inline constexpr std::string_view ASSET_SCHEME = "quillbeam";
inline constexpr std::string_view ASSET_HOST = "localhost";

struct Plugin {
  std::string name;
};

// The native file dialogs: "plugin:dialog|open", "save", "message".
Plugin dialog_plugin();
// The system's default handlers: "plugin:opener|open_url", "reveal_item_in_dir", plus the page
// script that sends new-window link clicks to open_url.
Plugin opener_plugin();

using CommandHandler = bool (*)(Invocation);

class App {
public:
  App(App &&) noexcept;
  App &operator=(App &&) noexcept;
  ~App();
  // Runs the event loop on the calling (main) thread; the process ends when the loop does.
  [[noreturn]] void run();

  struct Impl;

private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Builder {
public:
  Builder();
  // A plugin of the same name replaces the earlier one.
  Builder &plugin(Plugin plugin);
  // The application state handed to every program command.
  Builder &manage(std::shared_ptr<AppState> state);
  // Receives every call whose name is not a plugin command; the default declines all.
  Builder &invoke_handler(CommandHandler handler);
  // Runs on the main thread once the last window has closed, before the process exits.
  Builder &on_exit(std::function<void()> hook);
  // Creates the event loop and the application; the configured windows open when it runs.
  Result<App> build(AppContext context);

private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<AppState> state_;
  CommandHandler handler_;
  std::function<void()> on_exit_;
};

} // namespace qb::shell
