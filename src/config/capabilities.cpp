#include "config/capabilities.hpp"

#include <algorithm>
#include <set>

namespace config {

namespace {

std::vector<CapabilityPermission> own(std::initializer_list<std::string_view> commands) {
  std::vector<CapabilityPermission> out;
  for (std::string_view c : commands)
    out.push_back({allow_permission_id(c), std::nullopt});
  return out;
}

void add(std::vector<CapabilityPermission>& to, std::string_view prefix,
         std::initializer_list<std::string_view> commands) {
  for (std::string_view c : commands) {
    to.push_back({std::string(prefix) + ":" + allow_permission_id(c), std::nullopt});
  }
}

}  // namespace

std::vector<Capability> application_capabilities(const ScopeSettings& settings) {
  std::vector<Capability> caps;

  Capability main{"windows-main", true, std::nullopt, {"chat-*", "main", "main-*", "workflow-*"}, {}, {}};
  main.permissions = own({
      "appshots_shortcut_status",
      "appshots_shortcut_take",
      "appshots_shortcut_update",
      "await_initialization",
      "browser_panel_agent_navigate",
      "browser_panel_capture",
      "browser_panel_close",
      "browser_panel_eval",
      "browser_panel_eval_result",
      "browser_panel_history",
      "browser_panel_is_loaded",
      "browser_panel_message",
      "browser_panel_navigate",
      "browser_panel_open",
      "browser_panel_reload",
      "browser_panel_set_bounds",
      "browser_panel_set_visible",
      "browser_panel_set_zoom",
      "browser_panel_status",
      "browser_panel_title",
      "check_app_exists",
      "collect_diagnostics",
      "companion_pick_assets",
      "companion_window_action",
      "companion_window_claim",
      "companion_window_focus",
      "companion_window_hide",
      "companion_window_read",
      "companion_window_sync",
      "computer_act",
      "computer_applications",
      "computer_cancel",
      "computer_history_clear",
      "computer_history_pause",
      "computer_history_query",
      "computer_history_status",
      "computer_history_update",
      "computer_inspect",
      "computer_live",
      "computer_observe",
      "computer_preferences",
      "computer_snapshot",
      "computer_status",
      "computer_update_preferences",
      "copy_file_to",
      "dictation_activate",
      "dictation_audio",
      "dictation_cancel",
      "dictation_dismiss",
      "dictation_prepare",
      "dictation_records",
      "dictation_remove",
      "dictation_request_permissions",
      "dictation_start",
      "dictation_status",
      "dictation_stop",
      "dictation_update",
      "dock_icon_status",
      "dock_icon_update",
      "error_report_context",
      "frontend_log",
      "get_default_server_url",
      "get_desktop_account",
      "get_device_id",
      "get_display_backend",
      "get_wsl_config",
      "install_cli",
      "kill_sidecar",
      "list_openers",
      "lyceo_change_password",
      "lyceo_invites",
      "lyceo_plans_list",
      "lyceo_provider_remove",
      "lyceo_provider_save",
      "lyceo_provider_sign_in",
      "lyceo_provider_test",
      "lyceo_providers_list",
      "lyceo_set_password",
      "lyceo_sign_out",
      "lyceo_status",
      "mcp_app_sandbox_close",
      "mcp_app_sandbox_create",
      "new_window",
      "open_path",
      "open_workflow_window",
      "parse_markdown_command",
      "private_storage_root",
      "recover_model_connection",
      "resolve_app_path",
      "restart_desktop",
      "reveal_main_window",
      "reveal_path",
      "save_conversation",
      "save_gateway_token_if_current",
      "service_recovery_retry",
      "service_recovery_status",
      "service_recovery_stop",
      "set_default_server_url",
      "set_display_backend",
      "set_wsl_config",
      "sidebar_material_status",
      "sidebar_material_update",
      "ssh_list",
      "ssh_start",
      "ssh_stop",
      "take_webview_recovery_report",
      "task_shutdown_cancel",
      "task_shutdown_status",
      "voice_orb_hide",
      "voice_orb_show",
      "voice_orb_update",
      "voice_shortcut_status",
      "voice_shortcut_take",
      "voice_shortcut_update",
      "wsl_path",
  });
  add(main.permissions, "clipboard-manager", {"read_image"});
  add(main.permissions, "decorum", {"show_snap_overlay"});
  main.permissions.push_back({"deep-link:default", std::nullopt});
  main.permissions.push_back({"dialog:default", std::nullopt});
  main.permissions.push_back({"core:event:default", std::nullopt});
  // The five fetch commands each get a scope reference of their own, before the opener's.
  main.permissions.push_back({"http:default", fetch_list(settings)});
  add(main.permissions, "notification", {"is_permission_granted", "notify", "request_permission"});
  main.permissions.push_back({"opener:allow-open-url", opener_list()});
  add(main.permissions, "os", {"os_type"});
  add(main.permissions, "core:path", {"resolve_directory"});
  add(main.permissions, "process", {"restart"});
  add(main.permissions, "store",
      {"clear", "delete", "get", "get_store", "keys", "length", "load", "save", "set"});
  add(main.permissions, "updater", {"check", "download", "install"});
  add(main.permissions, "core:webview", {"set_webview_zoom"});
  add(main.permissions, "core:window",
      {"center", "close", "get_all_windows", "hide", "internal_toggle_maximize", "is_focused", "is_maximized",
       "maximize", "minimize", "set_focus", "set_size", "set_theme", "show", "start_dragging",
       "toggle_maximize", "unmaximize", "unminimize"});
  caps.push_back(std::move(main));

  Capability sign_in{std::string(kSignInCapability),    true, std::nullopt,
                     {std::string(kSignInWindowLabel)}, {},   {}};
  sign_in.permissions =
      own({"get_device_id", "get_startup_status", "lyceo_accept_terms", "lyceo_cancel_oauth",
           "lyceo_decline_terms", "lyceo_forget_session", "lyceo_request_access", "lyceo_resume",
           "lyceo_send_email_code", "lyceo_sign_in", "lyceo_sign_in_oauth", "lyceo_sign_out", "lyceo_sign_up",
           "lyceo_status", "retry_startup", "save_gateway_token_if_current"});
  add(sign_in.permissions, "core:event", {"emit", "listen", "unlisten"});
  sign_in.permissions.push_back({"opener:allow-open-url", sign_in_opener_list(settings)});
  add(sign_in.permissions, "process", {"restart"});
  add(sign_in.permissions, "updater", {"check", "download", "install"});
  add(sign_in.permissions, "core:window", {"close", "start_dragging"});
  caps.push_back(std::move(sign_in));

  Capability loading{"windows-loading", true, std::nullopt, {"loading"}, {}, own({"await_initialization"})};
  add(loading.permissions, "core:event", {"emit", "listen", "unlisten"});
  add(loading.permissions, "store", {"get", "get_store", "load"});
  caps.push_back(std::move(loading));

  Capability orb{"windows-voice-orb", true, std::nullopt, {"voice-orb"}, {}, {}};
  add(orb.permissions, "core:event", {"emit_to", "listen", "unlisten"});
  add(orb.permissions, "core:window",
      {"get_all_windows", "set_focus", "show", "start_dragging", "unminimize"});
  caps.push_back(std::move(orb));

  // Only the main window's own webview: not a second webview inside it, not the other main windows.
  Capability computer{"computer-main",
                      true,
                      std::nullopt,
                      {},
                      {"main"},
                      own({"computer_control_status", "computer_control_update", "computer_menu_ack",
                           "computer_menu_pending", "computer_menu_update"})};
  caps.push_back(std::move(computer));
  return caps;
}

size_t AccessTable::compiled_pattern_count() const {
  size_t n = 0;
  for (const auto* map : {&allowed, &denied}) {
    for (const auto& [key, grants] : *map) {
      for (const CommandGrant& g : grants)
        n += g.windows.size() + g.webviews.size();
    }
  }
  return n;
}

namespace {

struct Resolved {
  std::string table;  // the table key the permission came from
  const Permission* permission;
};

struct Resolver {
  const PermissionTables& tables;

  // A reference without ':' names the application's table; otherwise the text after the last ':'
  // is the identifier and the text before it the table's prefix.
  std::expected<void, std::string> expand(std::string_view reference, std::vector<Resolved>& out,
                                          int depth = 0) const {
    if (depth > 8)
      return std::unexpected("permission sets nest too deeply at " + std::string(reference));
    std::string table_key(kAppAclKey);
    std::string_view id = reference;
    if (size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
      table_key = std::string(reference.substr(0, colon));
      id = reference.substr(colon + 1);
    }
    auto table = tables.find(table_key);
    if (table == tables.end())
      return std::unexpected("unknown permission table: " + std::string(reference));
    const PermissionSet* set = nullptr;
    if (id == "default" && table->second.default_set) {
      set = &*table->second.default_set;
    } else if (auto s = table->second.sets.find(std::string(id)); s != table->second.sets.end()) {
      set = &s->second;
    }
    if (set) {
      for (const std::string& member : set->permissions) {
        // Members name their own table unless they are written out in full ("core:path:default").
        std::string full = member.find(':') != std::string::npos || table_key == kAppAclKey
                               ? member
                               : table_key + ":" + member;
        if (auto r = expand(full, out, depth + 1); !r)
          return r;
      }
      return {};
    }
    auto p = table->second.permissions.find(std::string(id));
    if (p == table->second.permissions.end())
      return std::unexpected("unknown permission: " + std::string(reference));
    out.push_back({table_key, &p->second});
    return {};
  }
};

std::expected<std::vector<Glob>, std::string> compile_all(const std::vector<std::string>& patterns) {
  std::vector<Glob> out;
  for (const std::string& p : patterns) {
    auto g = Glob::compile(p);
    if (!g)
      return std::unexpected(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace

std::expected<AccessTable, std::string> resolve_access_table(const PermissionTables& tables,
                                                             std::vector<Capability> capabilities) {
  AccessTable table;
  table.has_app_acl = tables.contains(std::string(kAppAclKey));
  std::sort(capabilities.begin(), capabilities.end(),
            [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });
  Resolver resolver{tables};
  uint64_t next_scope = 1;

  for (const Capability& cap : capabilities) {
    std::set<std::string> granted_here;
    for (const CapabilityPermission& cp : cap.permissions) {
      std::vector<Resolved> permissions;
      if (auto r = resolver.expand(cp.reference, permissions); !r) {
        return std::unexpected("capability " + cap.identifier + ": " + r.error());
      }
      for (const Resolved& res : permissions) {
        auto make_grant = [&]() -> std::expected<CommandGrant, std::string> {
          CommandGrant g;
          g.context = cap.local ? CommandGrant::Context::local : CommandGrant::Context::remote;
          if (!cap.local) {
            auto url = Glob::compile(cap.remote_url.value_or(""));
            if (!url)
              return std::unexpected(url.error());
            g.remote_url = std::move(*url);
          }
          auto windows = compile_all(cap.windows);
          if (!windows)
            return std::unexpected(windows.error());
          auto webviews = compile_all(cap.webviews);
          if (!webviews)
            return std::unexpected(webviews.error());
          g.windows = std::move(*windows);
          g.webviews = std::move(*webviews);
          g.capability = cap.identifier;
          return g;
        };
        auto key_of = [&](const std::string& command) {
          return res.table == kAppAclKey ? command : facility_command_key(res.table, command);
        };
        for (const std::string& command : res.permission->commands_allow) {
          std::string key = key_of(command);
          if (!granted_here.insert(key).second) {
            return std::unexpected("capability " + cap.identifier + " grants " + key + " twice");
          }
          auto grant = make_grant();
          if (!grant)
            return std::unexpected("capability " + cap.identifier + ": " + grant.error());
          if (cp.scope_allow) {
            auto scope = UrlScope::compile(scope_kind_for_facility(res.table), *cp.scope_allow, {});
            if (!scope)
              return std::unexpected("capability " + cap.identifier + ": " + scope.error());
            grant->scope = next_scope;
            table.command_scopes.emplace(next_scope++, std::move(*scope));
          }
          table.allowed[key].push_back(std::move(*grant));
        }
        for (const std::string& command : res.permission->commands_deny) {
          auto grant = make_grant();
          if (!grant)
            return std::unexpected("capability " + cap.identifier + ": " + grant.error());
          table.denied[key_of(command)].push_back(std::move(*grant));
        }
      }
    }
  }
  return table;
}

}  // namespace config
