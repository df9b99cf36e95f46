#include "config/permissions.hpp"

#include <algorithm>

namespace config {

namespace {

std::string dashed(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command)
    id.push_back(c == '_' ? '-' : c);
  return id;
}

void insert_pair_permissions(PermissionTable& table, const std::vector<std::string_view>& commands) {
  // Every allow permission first, then every deny permission; the map keeps byte order anyway.
  for (std::string_view c : commands) {
    Permission p{allow_permission_id(c), {std::string(c)}, {}, std::nullopt, std::nullopt};
    table.permissions.insert_or_assign(p.identifier, std::move(p));
  }
  for (std::string_view c : commands) {
    Permission p{deny_permission_id(c), {}, {std::string(c)}, std::nullopt, std::nullopt};
    table.permissions.insert_or_assign(p.identifier, std::move(p));
  }
}

}  // namespace

std::string allow_permission_id(std::string_view command) {
  return dashed("allow-", command);
}
std::string deny_permission_id(std::string_view command) {
  return dashed("deny-", command);
}

const std::vector<std::string_view>& app_command_names() {
  static const std::vector<std::string_view> names = {
#define LYCEO_IPC_COMMAND(name, subsystem, route) #name,
#include "ipc/commands.def"
#undef LYCEO_IPC_COMMAND
  };
  return names;
}

PermissionTable build_app_permission_table() {
  PermissionTable table;
  insert_pair_permissions(table, app_command_names());
  return table;
}

const std::vector<FacilityDefinition>& facility_definitions() {
  using D = FacilityDefinition::Defaults;
  // The framework's own facility definitions. Only some of these commands are granted to any window;
  // the rest are carried so that a page naming them gets the same refusal as any ungranted command.
  static const std::vector<FacilityDefinition> defs = {
      {"clipboard-manager",
       {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"},
       D::listed,
       {}},
      {"core",
       {},
       D::listed,
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "default_window_icon",
        "register_listener", "remove_listener", "app_show", "app_hide", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility", "supports_multiple_windows"},
       D::listed,
       {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
        "allow-default-window-icon", "allow-register-listener", "allow-remove-listener"}},
      {"core:event",
       {"listen", "unlisten", "emit", "emit_to"},
       D::listed,
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, D::all, {}},
      {"core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       D::all,
       {}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       D::all,
       {}},
      {"core:resources", {"close"}, D::listed, {"allow-close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "get_rect"},
       D::all,
       {}},
      {"core:webview",
       {"create_webview", "create_webview_window", "get_all_webviews", "webview_position", "webview_size",
        "print", "webview_close", "set_webview_size", "set_webview_position", "set_webview_focus",
        "set_webview_zoom", "webview_hide", "webview_show", "reparent", "clear_all_browsing_data",
        "set_webview_background_color", "set_webview_auto_resize", "internal_toggle_devtools"},
       D::listed,
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {// queries (the default set) ...
        "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "is_always_on_top", "is_skip_taskbar", "is_content_protected", "internal_toggle_maximize",
        // ... and the operations
        "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
        "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize",
        "show", "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects",
        "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
        "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position", "set_fullscreen",
        "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab",
        "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
        "start_dragging", "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_overlay_icon",
        "set_badge_label", "set_icon", "set_title_bar_style", "set_theme", "toggle_maximize",
        "set_background_color"},
       D::listed,
       {"allow-get-all-windows",      "allow-scale-factor",
        "allow-inner-position",       "allow-outer-position",
        "allow-inner-size",           "allow-outer-size",
        "allow-is-fullscreen",        "allow-is-minimized",
        "allow-is-maximized",         "allow-is-focused",
        "allow-is-decorated",         "allow-is-resizable",
        "allow-is-maximizable",       "allow-is-minimizable",
        "allow-is-closable",          "allow-is-visible",
        "allow-is-enabled",           "allow-title",
        "allow-current-monitor",      "allow-primary-monitor",
        "allow-monitor-from-point",   "allow-available-monitors",
        "allow-cursor-position",      "allow-theme",
        "allow-is-always-on-top",     "allow-is-skip-taskbar",
        "allow-is-content-protected", "allow-internal-toggle-maximize"}},
      {"decorum", {"show_snap_overlay"}, D::none, {}},
      {"deep-link",
       {"get_current", "register", "unregister", "is_registered"},
       D::listed,
       {"allow-get-current"}},
      {"dialog",
       {"ask", "confirm", "message", "save", "open"},
       D::listed,
       {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
      {"http",
       {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"},
       D::listed,
       {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
        "allow-fetch-cancel-body"}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state"},
       D::all,
       {}},
      {"opener",
       {"open_url", "open_path", "reveal_item_in_dir"},
       D::listed,
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"os",
       {"platform", "version", "os_type", "family", "arch", "exe_extension", "locale", "hostname"},
       D::listed,
       {"allow-platform", "allow-version", "allow-os-type", "allow-family", "allow-arch",
        "allow-exe-extension", "allow-locale"}},
      {"process", {"exit", "restart"}, D::listed, {"allow-exit", "allow-restart"}},
      {"store",
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries",
        "length", "reload", "save"},
       D::all,
       {}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       D::listed,
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"websocket", {"connect", "send"}, D::listed, {"allow-connect", "allow-send"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       D::listed,
       {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
  };
  return defs;
}

std::string_view facility_name(std::string_view prefix) {
  if (prefix.starts_with("core:"))
    prefix.remove_prefix(5);
  return prefix;
}

std::string facility_command_key(std::string_view prefix, std::string_view command) {
  std::string key = "plugin:";
  key += facility_name(prefix);
  key += '|';
  key += command;
  return key;
}

void add_facility_tables(PermissionTables& tables) {
  for (const FacilityDefinition& def : facility_definitions()) {
    PermissionTable table;
    insert_pair_permissions(table, def.commands);
    if (def.prefix == "opener") {
      // The opener's stock URL list; it allows no command of its own.
      Permission urls{"allow-default-urls", {}, {}, std::vector<ScopeEntry>{}, std::nullopt};
      for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        urls.scope_allow->push_back({url, std::nullopt});
      }
      table.permissions.insert_or_assign(urls.identifier, std::move(urls));
    }
    using D = FacilityDefinition::Defaults;
    if (def.defaults != D::none) {
      PermissionSet set{"default", "", {}};
      if (def.defaults == D::all) {
        for (std::string_view c : def.commands)
          set.permissions.push_back(allow_permission_id(c));
      } else {
        set.permissions.assign(def.default_members.begin(), def.default_members.end());
      }
      table.default_set = std::move(set);
    }
    tables.insert_or_assign(std::string(def.prefix), std::move(table));
  }
}

PermissionTables build_permission_tables() {
  PermissionTables tables;
  tables.insert_or_assign(std::string(kAppAclKey), build_app_permission_table());
  add_facility_tables(tables);
  return tables;
}

}  // namespace config
