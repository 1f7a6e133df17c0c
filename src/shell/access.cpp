/*
 * Builds the permission manifests of the shell's command groups from a compiled-in table, resolves
 * the program's capability against them into access tables, and answers whether a call may run.
 * build_manifests gives each command one allow- and one deny- permission plus a default set per
 * group. resolve_access then expands the capability's references through those sets into full
 * command names mapped to grants, and collects URL scopes per group. The checks read only the
 * resolved tables, so manifests must be built and resolved before any call is checked.
 */
#include "shell/access.hpp"
#include "shell/text.hpp"

#include <algorithm>

namespace qb::shell {

namespace {

// One row of the compiled-in table. An empty defaults list makes build_manifests grant every
// command of the group by default.
struct GroupCommands {
  const char *group;
  std::vector<std::string> commands;
  std::vector<std::string> defaults; // commands whose "allow-" permission is in the default set
};

// Every command of the shell's groups; the default sets grant the query-like subset.
const std::vector<GroupCommands> &group_commands() {
  static const std::vector<GroupCommands> groups = {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "supports_multiple_windows", "version"},
       {"version", "name", "shell_version", "identifier", "bundle_type",
        "supports_multiple_windows", "register_listener", "remove_listener"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "activity_name",
        "scene_identifier",   "internal_toggle_maximize"}},
      {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"open_url", "reveal_item_in_dir"}},
  };
  return groups;
}

// Prefixes the command and turns each underscore into a hyphen: "allow-" with "set_title" gives
// "allow-set-title".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (char c : command)
    name.push_back(c == '_' ? '-' : c);
  return name;
}

Permission make_permission(std::string id, std::vector<std::string> allow,
                           std::vector<std::string> deny) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_allow = std::move(allow);
  p.commands_deny = std::move(deny);
  return p;
}

} // namespace

Manifests build_manifests() {
  Manifests manifests;
  Manifest core;
  // The "core" manifest has no permissions of its own. Its default set only names the core groups'
  // default sets with their group prefix, so "core:default" expands through them.
  core.default_set = {"default",
                      {"core:path:default", "core:event:default", "core:window:default",
                       "core:webview:default", "core:app:default", "core:image:default",
                       "core:resources:default", "core:menu:default", "core:tray:default"}};
  manifests.emplace("core", std::move(core));

  for (const auto &g : group_commands()) {
    Manifest m;
    m.default_set.identifier = "default";
    // Groups with empty defaults get all their commands in the default set: core:menu, core:path,
    // core:resources and core:tray.
    const auto &defaults = g.defaults.empty() ? g.commands : g.defaults;
    for (const auto &c : defaults)
      m.default_set.permissions.push_back(permission_name("allow-", c));
    // emplace leaves an existing key untouched, so the first permission registered under a name
    // wins.
    for (const auto &c : g.commands) {
      auto allow = permission_name("allow-", c);
      auto deny = permission_name("deny-", c);
      m.permissions.emplace(allow, make_permission(allow, {c}, {}));
      m.permissions.emplace(deny, make_permission(deny, {}, {c}));
    }
    // allow-ask and allow-confirm grant the same command as allow-message. They are added after
    // the default set is filled, so dialog:default does not name them.
    if (std::string_view(g.group) == "dialog") {
      // ask and confirm boxes are shown through "message"
      for (const char *kind : {"ask", "confirm"}) {
        auto allow = permission_name("allow-", kind);
        auto deny = permission_name("deny-", kind);
        m.permissions.emplace(allow, make_permission(allow, {"message"}, {}));
        m.permissions.emplace(deny, make_permission(deny, {}, {"message"}));
      }
    }
    if (std::string_view(g.group) == "opener") {
      Permission urls = make_permission("allow-default-urls", {}, {});
      urls.scope_allow = std::vector<nlohmann::json>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      m.permissions.emplace(urls.identifier, std::move(urls));
      m.default_set.permissions.push_back("allow-default-urls");
    }
    manifests.emplace(g.group, std::move(m));
  }
  return manifests;
}

// local is true, so every grant resolved from this capability is Local and covers only callers on
// the program's own page.
Capability main_capability() {
  // Ending the host's sharing is for the program's own page alone.
  return {"default",
          {"main"},
          true,
          {"core:default", "dialog:default", "opener:default"},
          {"stop_host"}};
}

// Only the "core:" prefix is dropped: "core:window" with "title" gives "plugin:window|title", and
// "dialog" with "open" gives "plugin:dialog|open".
std::string full_command_name(std::string_view group, std::string_view command) {
  std::string_view plugin = group;
  if (plugin.starts_with("core:"))
    plugin.remove_prefix(5);
  return cat("plugin:", plugin, "|", command);
}

namespace {

struct Resolver {
  const Manifests &manifests;
  const Capability &capability;
  AccessTables tables;

  // Every grant made for the capability is identical: its window patterns, with the context taken
  // from its local flag. The webview patterns stay empty.
  Grant grant() const {
    Grant g;
    g.context = capability.local ? ExecutionContext::Local : ExecutionContext::Remote;
    g.windows = capability.windows;
    return g;
  }

  // "<group>:<name>" where the group itself may contain a colon ("core:window:default").
  Result<void> add(std::string_view reference, int depth) {
    // Sets may name sets. The depth cap turns a cycle, such as a set naming itself, into an error
    // instead of unbounded recursion.
    if (depth > 8)
      return fail(cat("permission ", reference, " nests too deeply"));
    // Splits at the last colon: "core:window:default" gives group "core:window" and name
    // "default", while "core:default" gives group "core".
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
      return fail(cat("bad permission ", reference));
    std::string group(reference.substr(0, colon));
    std::string name(reference.substr(colon + 1));
    auto m = manifests.find(group);
    if (m == manifests.end())
      return fail(cat("unknown permission group ", group));
    const Manifest &manifest = m->second;

    const PermissionSet *set = nullptr;
    // A named permission set with the same name overrides the default set. The name is looked up
    // as a single permission only when neither matches.
    if (name == manifest.default_set.identifier)
      set = &manifest.default_set;
    if (auto s = manifest.permission_sets.find(name); s != manifest.permission_sets.end())
      set = &s->second;
    if (set) {
      for (const auto &p : set->permissions) {
        // a set names its own group's permissions plainly and other groups' with their group
        auto r =
            p.find(':') == std::string::npos ? add(group + ":" + p, depth + 1) : add(p, depth + 1);
        // The first failure aborts the expansion, and resolve_access discards the partly filled
        // tables.
        if (!r)
          return r;
      }
      return {};
    }
    auto p = manifest.permissions.find(name);
    if (p == manifest.permissions.end())
      return fail(cat("unknown permission ", group, ":", name));
    const Permission &perm = p->second;
    // Assignment replaces earlier grants instead of adding one. Since all grants here are equal,
    // reaching a command twice still leaves one grant.
    for (const auto &c : perm.commands_allow)
      tables.allowed_commands[full_command_name(group, c)] = {grant()};
    for (const auto &c : perm.commands_deny)
      tables.denied_commands[full_command_name(group, c)] = {grant()};
    if (perm.scope_allow || perm.scope_deny) {
      Scope &scope = tables.global_scopes[group];
      if (perm.scope_allow)
        scope.allow.insert(scope.allow.end(), perm.scope_allow->begin(), perm.scope_allow->end());
      if (perm.scope_deny)
        scope.deny.insert(scope.deny.end(), perm.scope_deny->begin(), perm.scope_deny->end());
    }
    return {};
  }
};

} // namespace

// Stops at the first bad reference and returns its error. The program's own commands are entered
// by name with the same grant, without going through any manifest.
Result<AccessTables> resolve_access(const Manifests &manifests, const Capability &capability) {
  Resolver r{manifests, capability, {}};
  for (const auto &p : capability.permissions) {
    auto res = r.add(p, 0);
    if (!res)
      return std::unexpected(res.error());
  }
  for (const auto &c : capability.program_commands)
    r.tables.program_commands[c] = {r.grant()};
  return std::move(r.tables);
}

// Greedy matching with one backtrack point: after a mismatch, the last star absorbs one more
// character and matching resumes after it. For "m*n" against "main", the star grows until 'n'
// meets 'n'. Trailing stars match an empty rest, and an empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] != '*' && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

namespace {

// A grant covers the caller when one of its window patterns matches the label and, for a Local
// grant, the call comes from the own page. A grant with no window patterns covers nobody.
bool grant_covers(const std::vector<Grant> &grants, Caller caller) {
  return std::ranges::any_of(grants, [&](const Grant &g) {
    if (g.context == ExecutionContext::Local && !caller.local_page)
      return false;
    return std::ranges::any_of(
        g.windows, [&](const std::string &w) { return glob_match(w, caller.window_label); });
  });
}

} // namespace

// Deny is checked first, so a covering deny wins over any allow. A caller outside the own page is
// refused once the command is found allowed, whatever the grants' context.
Result<void> check_access(const AccessTables &tables, std::string_view command, Caller caller) {
  std::string name(command);
  if (auto d = tables.denied_commands.find(name);
      d != tables.denied_commands.end() && grant_covers(d->second, caller))
    return fail(cat(command, " denied on window \"", caller.window_label, "\""));
  auto a = tables.allowed_commands.find(name);
  if (a == tables.allowed_commands.end())
    return fail(cat(command, " not allowed: no permission grants it to any window"));
  if (!caller.local_page)
    return fail(cat(command, " not allowed: only the program's own page may call it"));
  if (!grant_covers(a->second, caller))
    return fail(cat(command, " not allowed on window \"", caller.window_label, "\""));
  return {};
}

// A command absent from program_commands passes, so only those the capability names, such as
// stop_host, are restricted.
Result<void> check_program_access(const AccessTables &tables, std::string_view command,
                                  Caller caller) {
  auto a = tables.program_commands.find(std::string(command));
  if (a == tables.program_commands.end())
    return {};
  if (!caller.local_page)
    return fail(cat(command, " not allowed: only the program's own page may call it"));
  if (!grant_covers(a->second, caller))
    return fail(cat(command, " not allowed on window \"", caller.window_label, "\""));
  return {};
}

// Entries without a string "url" are ignored. An empty allow list lets no URL through, and any
// deny match overrides an allow match.
bool url_in_scope(const Scope &scope, std::string_view url) {
  auto matches = [&](const nlohmann::json &entry) {
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string())
      return false;
    return glob_match(entry["url"].get<std::string>(), url);
  };
  return std::ranges::any_of(scope.allow, matches) && std::ranges::none_of(scope.deny, matches);
}

} // namespace qb::shell
