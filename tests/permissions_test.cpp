// The compiled-in access tables and the routing of bridge calls.
#include "shell/access.hpp"
#include "shell/routing.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

using namespace qb::shell;

namespace {

const AccessTables &tables() {
  static const AccessTables t = *resolve_access(build_manifests(), main_capability());
  return t;
}

const Caller main_window{"main", true};

} // namespace

TEST(Manifests, TwelveGroupsWith343Permissions) {
  auto m = build_manifests();
  std::vector<std::string> names;
  for (auto &[k, _] : m)
    names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "dialog", "opener"}));
  struct Count {
    const char *group;
    std::size_t permissions, defaults;
  };
  for (auto c :
       {Count{"core", 0, 9}, Count{"core:app", 30, 8}, Count{"core:event", 8, 4},
        Count{"core:image", 10, 5}, Count{"core:menu", 44, 22}, Count{"core:path", 16, 8},
        Count{"core:resources", 2, 1}, Count{"core:tray", 24, 12}, Count{"core:webview", 36, 4},
        Count{"core:window", 156, 28}, Count{"dialog", 10, 3}, Count{"opener", 7, 3}}) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(m[c.group].permissions.size(), c.permissions);
    EXPECT_EQ(m[c.group].default_set.permissions.size(), c.defaults);
    EXPECT_TRUE(m[c.group].permission_sets.empty());
  }
  std::size_t total = 0;
  for (auto &[_, man] : m)
    total += man.permissions.size();
  EXPECT_EQ(total, 343u);
  EXPECT_EQ(m["dialog"].default_set.permissions,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(m["opener"].default_set.permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
  EXPECT_EQ(m["core:menu"].permissions["allow-set-as-app-menu"].commands_allow,
            std::vector<std::string>{"set_as_app_menu"});
  EXPECT_EQ(m["dialog"].permissions["deny-confirm"].commands_deny,
            std::vector<std::string>{"message"});
}

TEST(AccessTables, Exactly97AllowedCommandsForMainOnly) {
  const auto &t = tables();
  EXPECT_EQ(t.allowed_commands.size(), 97u);
  EXPECT_TRUE(t.denied_commands.empty());
  std::map<std::string, int> per_plugin;
  for (const auto &[name, grants] : t.allowed_commands) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    per_plugin[name.substr(7, name.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const Scope &opener = t.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                       {{"url", "tel:*"}},
                                                       {{"url", "http://*"}},
                                                       {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(AccessTables, GrantsAndRefusals) {
  struct Case {
    const char *name;
    Caller caller;
    bool allowed;
  };
  for (auto c : {
           Case{"plugin:dialog|open", main_window, true},
           Case{"plugin:dialog|save", main_window, true},
           Case{"plugin:dialog|message", main_window, true},
           Case{"plugin:window|title", main_window, true},
           Case{"plugin:window|internal_toggle_maximize", main_window, true},
           Case{"plugin:webview|internal_toggle_devtools", main_window, true},
           Case{"plugin:opener|open_url", main_window, true},
           Case{"plugin:window|close", main_window, false},
           Case{"plugin:window|set_title", main_window, false},
           Case{"plugin:webview|create_webview_window", main_window, false},
           Case{"plugin:app|app_hide", main_window, false},
           Case{"plugin:opener|open_path", main_window, false},
           Case{"plugin:nosuch|thing", main_window, false},
           Case{"plugin:dialog|open", Caller{"other", true}, false},
           Case{"plugin:dialog|open", Caller{"main2", true}, false},
           Case{"plugin:dialog|open", Caller{"main", false}, false},
       }) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::string(c.caller.window_label));
    auto r = check_access(tables(), c.name, c.caller);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!r) {
      EXPECT_NE(r.error().display().find(c.name), std::string::npos);
    }
  }
}

TEST(AccessTables, StopHostIsForTheProgramsOwnPageOnly) {
  struct Case {
    const char *name;
    Caller caller;
    bool allowed;
  };
  for (auto c : {
           Case{"stop_host", main_window, true}, Case{"stop_host", Caller{"main", false}, false},
           Case{"stop_host", Caller{"other", true}, false},
           // the program's other commands need no grant
           Case{"start_host", Caller{"main", false}, true},
           Case{"send_file_to_client", Caller{"other", true}, true},
           Case{"stop_host ", Caller{"main", false}, true}, // not the command: declined later
       }) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::string(c.caller.window_label));
    auto r = check_program_access(tables(), c.name, c.caller);
    EXPECT_EQ(r.has_value(), c.allowed);
    Route route = route_call(tables(), c.name, {}, c.caller);
    EXPECT_EQ(std::holds_alternative<ToProgram>(route), c.allowed);
    if (!r) {
      EXPECT_EQ(std::get<Refused>(route).error, r.error().display());
    }
  }
  EXPECT_EQ(check_program_access(tables(), "stop_host", Caller{"main", false}).error().display(),
            "stop_host not allowed: only the program's own page may call it");
  // No shell command's table learns of it.
  EXPECT_FALSE(tables().allowed_commands.contains("stop_host"));
}

TEST(Glob, Patterns) {
  struct Case {
    const char *pattern;
    const char *text;
    bool match;
  };
  for (auto c :
       {Case{"main", "main", true}, Case{"main", "Main", false}, Case{"main", "mainx", false},
        Case{"main", "", false}, Case{"https://*", "https://example.com/a?b", true},
        Case{"https://*", "https://", true}, Case{"https://*", "http://x", false},
        Case{"*", "", true}, Case{"a*b*c", "axxbyyc", true}, Case{"a*b*c", "axxbyy", false},
        Case{"m?in", "main", false}}) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

TEST(Routing, NamesAndScopes) {
  struct Case {
    const char *name;
    nlohmann::json args;
    int kind; // 0 program, 1 shell, 2 refused
    ShellCommand command = ShellCommand::NotProvided;
  };
  for (const auto &c : std::vector<Case>{
           {"start_host", {}, 0},
           {"stop_host", {}, 0},
           {"send_file_to_client", {{"path", "/tmp/x"}}, 0},
           {"no_such_command", {}, 0},
           {"Plugin:dialog|open", {}, 0},
           {"plugin:dialog|open",
            {{"options", {{"multiple", false}}}},
            1,
            ShellCommand::DialogOpen},
           {"plugin:dialog|save", {}, 1, ShellCommand::DialogSave},
           {"plugin:dialog|message", {}, 1, ShellCommand::DialogMessage},
           {"plugin:app|version", {}, 1, ShellCommand::AppVersion},
           {"plugin:window|is_resizable", {}, 1, ShellCommand::WindowIsResizable},
           {"plugin:window|inner_size", {}, 1, ShellCommand::WindowInnerSize},
           {"plugin:menu|new", {}, 1, ShellCommand::NotProvided},
           {"plugin:window|close", {}, 2},
           {"plugin:opener|open_url",
            {{"url", "https://example.com/"}},
            1,
            ShellCommand::OpenerOpenUrl},
           {"plugin:opener|open_url",
            {{"url", "http://example.com/"}},
            1,
            ShellCommand::OpenerOpenUrl},
           {"plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, 1, ShellCommand::OpenerOpenUrl},
           {"plugin:opener|open_url", {{"url", "tel:+123"}}, 1, ShellCommand::OpenerOpenUrl},
           {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, 2},
           {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, 2},
           {"plugin:opener|open_url", {{"url", 5}}, 2},
           {"plugin:opener|open_url", {}, 2},
           {"plugin:opener|reveal_item_in_dir",
            {{"path", "/tmp"}},
            1,
            ShellCommand::OpenerRevealItemInDir},
       }) {
    SCOPED_TRACE(c.name + (" " + c.args.dump()));
    Route r = route_call(tables(), c.name, c.args, main_window);
    ASSERT_EQ(static_cast<int>(r.index()), c.kind);
    if (c.kind == 1) {
      EXPECT_EQ(std::get<ToShell>(r).command, c.command);
    }
    if (c.kind == 2) {
      EXPECT_FALSE(std::get<Refused>(r).error.empty());
    }
  }
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

TEST(Routing, QueryAnswers) {
  AppFacts app{"quillbeam", "0.1.0", "com.example.quillbeam"};
  WindowFacts w;
  w.title = "quillBeam";
  w.inner_width = 800;
  w.inner_height = 600;
  w.scale_factor = 1.5;
  EXPECT_EQ(answer_query(ShellCommand::AppName, app, w), "quillbeam");
  EXPECT_EQ(answer_query(ShellCommand::AppVersion, app, w), "0.1.0");
  EXPECT_EQ(answer_query(ShellCommand::WindowTitle, app, w), "quillBeam");
  EXPECT_EQ(answer_query(ShellCommand::WindowInnerSize, app, w),
            (nlohmann::json{{"width", 1200}, {"height", 900}}));
  EXPECT_EQ(answer_query(ShellCommand::WindowScaleFactor, app, w), 1.5);
  EXPECT_EQ(answer_query(ShellCommand::WindowIsResizable, app, w), true);
  EXPECT_EQ(answer_query(ShellCommand::WindowIsMaximized, app, w), false);
}

TEST(ContentTypes, ByFileType) {
  struct Case {
    const char *path;
    const char *type;
  };
  for (auto c :
       {Case{"/index.html", "text/html"}, Case{"/assets/index-Xzl-DvBy.js", "text/javascript"},
        Case{"/assets/index-P6qOtfim.css", "text/css"},
        Case{"/assets/logo-yv3cyN5N.png", "image/png"}, Case{"/icon.svg", "image/svg+xml"},
        Case{"/ICON.SVG", "image/svg+xml"}, Case{"/noext", "application/octet-stream"},
        Case{"/dir.d/noext", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}
