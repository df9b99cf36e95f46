#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/capabilities.hpp"

namespace config {
namespace {

ScopeSettings test_settings() {
  return {"web.example.test", 15310};
}

TEST(AppPermissions, TwoPermissionsPerCommandInByteOrder) {
  const auto& names = app_command_names();
  ASSERT_EQ(names.size(), 145u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 145u);

  PermissionTable table = build_app_permission_table();
  EXPECT_FALSE(table.default_set);
  EXPECT_TRUE(table.sets.empty());
  ASSERT_EQ(table.permissions.size(), 290u);
  // Every allow permission sorts before every deny permission.
  auto it = table.permissions.begin();
  for (size_t i = 0; i < 145; ++i, ++it)
    EXPECT_TRUE(it->first.starts_with("allow-")) << it->first;
  for (; it != table.permissions.end(); ++it)
    EXPECT_TRUE(it->first.starts_with("deny-")) << it->first;

  for (const auto& [id, p] : table.permissions) {
    EXPECT_EQ(id, p.identifier);
    EXPECT_EQ(p.commands_allow.size() + p.commands_deny.size(), 1u) << id;
    EXPECT_FALSE(p.scope_allow);
    EXPECT_FALSE(p.scope_deny);
    EXPECT_GE(id.size(), 13u);
    EXPECT_LE(id.size(), 39u);
  }
  const Permission& ssh = table.permissions.at("deny-ssh-list");
  EXPECT_EQ(ssh.commands_deny, std::vector<std::string>{"ssh_list"});
  const Permission& longest = table.permissions.at("allow-computer-open-permission-settings");
  EXPECT_EQ(longest.commands_allow, std::vector<std::string>{"computer_open_permission_settings"});
  EXPECT_TRUE(longest.commands_deny.empty());
  // A name that begins with another name stays separate.
  EXPECT_EQ(table.permissions.at("allow-browser-panel-eval").commands_allow,
            std::vector<std::string>{"browser_panel_eval"});
  EXPECT_EQ(table.permissions.at("allow-lyceo-sign-in").commands_allow,
            std::vector<std::string>{"lyceo_sign_in"});
}

TEST(FacilityPermissions, TablesCommandsAndDefaultSets) {
  PermissionTables tables = build_permission_tables();
  ASSERT_EQ(tables.size(), 24u);
  EXPECT_EQ(tables.begin()->first, "__app-acl__");
  EXPECT_EQ(std::next(tables.begin())->first, "clipboard-manager");
  EXPECT_EQ(std::next(tables.begin(), 2)->first, "core");

  const std::map<std::string, size_t> commands = {
      {"clipboard-manager", 6}, {"core", 0},           {"core:app", 15},
      {"core:event", 4},        {"core:image", 5},     {"core:menu", 22},
      {"core:path", 8},         {"core:resources", 1}, {"core:tray", 12},
      {"core:webview", 18},     {"core:window", 78},   {"decorum", 1},
      {"deep-link", 4},         {"dialog", 5},         {"http", 5},
      {"notification", 16},     {"opener", 3},         {"os", 8},
      {"process", 2},           {"store", 14},         {"updater", 4},
      {"websocket", 2},         {"window-state", 3}};
  size_t permissions = 0, default_sets = 0, total_commands = 0;
  for (const auto& [prefix, count] : commands) {
    const PermissionTable& t = tables.at(prefix);
    size_t extra = prefix == "opener" ? 1 : 0;
    EXPECT_EQ(t.permissions.size(), 2 * count + extra) << prefix;
    permissions += t.permissions.size();
    total_commands += count;
    EXPECT_TRUE(t.sets.empty());
    if (t.default_set) {
      ++default_sets;
      EXPECT_EQ(t.default_set->identifier, "default");
      EXPECT_EQ(t.default_set->description, "");
      // Members name permissions of the same table (the core set names the core tables' sets).
      for (const std::string& m : t.default_set->permissions) {
        if (prefix == "core") {
          EXPECT_TRUE(tables.at(m.substr(0, m.rfind(':'))).default_set) << m;
        } else {
          EXPECT_TRUE(t.permissions.contains(m)) << prefix << " " << m;
        }
      }
    }
  }
  EXPECT_EQ(total_commands, 236u);
  EXPECT_EQ(permissions, 473u);
  EXPECT_EQ(default_sets, 22u);
  EXPECT_FALSE(tables.at("decorum").default_set);
  EXPECT_TRUE(tables.at("clipboard-manager").default_set->permissions.empty());
  EXPECT_EQ(tables.at("core").default_set->permissions.size(), 9u);
  EXPECT_EQ(tables.at("core:app").default_set->permissions.size(), 8u);
  EXPECT_EQ(tables.at("core:window").default_set->permissions.size(), 28u);
  EXPECT_EQ(tables.at("os").default_set->permissions.size(), 7u);
  EXPECT_EQ(tables.at("notification").default_set->permissions.size(), 16u);
  EXPECT_EQ(tables.at("store").default_set->permissions.size(), 14u);
  EXPECT_EQ(tables.at("http").default_set->permissions,
            (std::vector<std::string>{"allow-fetch", "allow-fetch-cancel", "allow-fetch-send",
                                      "allow-fetch-read-body", "allow-fetch-cancel-body"}));

  const Permission& urls = tables.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(urls.scope_allow->size(), 4u);
  EXPECT_EQ(tables.at("core:webview").permissions.at("allow-set-webview-zoom").commands_allow,
            std::vector<std::string>{"set_webview_zoom"});
}

TEST(FacilityPermissions, CommandKeys) {
  EXPECT_EQ(facility_command_key("core:window", "set_size"), "plugin:window|set_size");
  EXPECT_EQ(facility_command_key("http", "fetch"), "plugin:http|fetch");
  EXPECT_EQ(facility_command_key("clipboard-manager", "read_image"), "plugin:clipboard-manager|read_image");
}

class ResolvedTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto resolved =
        resolve_access_table(build_permission_tables(), application_capabilities(test_settings()));
    ASSERT_TRUE(resolved) << resolved.error();
    table_ = new AccessTable(std::move(*resolved));
  }
  static void TearDownTestSuite() { delete table_; }
  static AccessTable* table_;
};
AccessTable* ResolvedTable::table_ = nullptr;

TEST_F(ResolvedTable, Counts) {
  const AccessTable& t = *table_;
  EXPECT_TRUE(t.has_app_acl);
  EXPECT_EQ(t.allowed.size(), 186u);
  size_t own = 0, facility = 0, grants = 0;
  std::map<std::string, size_t> per_capability;
  for (const auto& [key, list] : t.allowed) {
    (key.starts_with("plugin:") ? facility : own)++;
    ASSERT_FALSE(list.empty());
    for (size_t i = 0; i < list.size(); ++i) {
      ++grants;
      ++per_capability[list[i].capability];
      EXPECT_EQ(list[i].context, CommandGrant::Context::local);
      if (i > 0) {
        EXPECT_LT(list[i - 1].capability, list[i].capability) << key;
      }
    }
  }
  EXPECT_EQ(own, 132u);
  EXPECT_EQ(facility, 54u);
  EXPECT_EQ(grants, 215u);
  EXPECT_EQ(per_capability, (std::map<std::string, size_t>{{"computer-main", 5},
                                                           {"lyceo-sign-in", 26},
                                                           {"windows-loading", 7},
                                                           {"windows-main", 169},
                                                           {"windows-voice-orb", 8}}));
  EXPECT_EQ(t.compiled_pattern_count(), 722u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  ASSERT_EQ(t.command_scopes.size(), 7u);
  EXPECT_EQ(t.command_scopes.begin()->first, 1u);
  EXPECT_EQ(t.command_scopes.rbegin()->first, 7u);
}

TEST_F(ResolvedTable, ThirteenOwnCommandsHaveNoGrant) {
  std::vector<std::string> ungranted;
  for (std::string_view name : app_command_names()) {
    if (!table_->allowed.contains(std::string(name)))
      ungranted.emplace_back(name);
  }
  std::sort(ungranted.begin(), ungranted.end());
  EXPECT_EQ(
      ungranted,
      (std::vector<std::string>{
          "app_store_remember", "choose_private_workspace", "companion_voice_claim", "companion_voice_intent",
          "companion_voice_keepalive", "computer_open_permission_settings", "computer_preview",
          "computer_refresh_permissions", "computer_request_permission", "open_sign_in_browser",
          "private_workspace_options", "request_private_workspace_choice", "save_image"}));
}

TEST_F(ResolvedTable, ScopeReferencesAndSharedCommands) {
  auto scope_of = [&](const std::string& key, const std::string& capability) -> std::optional<uint64_t> {
    for (const CommandGrant& g : table_->allowed.at(key)) {
      if (g.capability == capability)
        return g.scope;
    }
    ADD_FAILURE() << key << " has no grant from " << capability;
    return std::nullopt;
  };
  EXPECT_EQ(scope_of("plugin:opener|open_url", "lyceo-sign-in"), 1u);
  EXPECT_EQ(scope_of("plugin:http|fetch", "windows-main"), 2u);
  EXPECT_EQ(scope_of("plugin:http|fetch_cancel", "windows-main"), 3u);
  EXPECT_EQ(scope_of("plugin:http|fetch_send", "windows-main"), 4u);
  EXPECT_EQ(scope_of("plugin:http|fetch_read_body", "windows-main"), 5u);
  EXPECT_EQ(scope_of("plugin:http|fetch_cancel_body", "windows-main"), 6u);
  EXPECT_EQ(scope_of("plugin:opener|open_url", "windows-main"), 7u);
  size_t scoped = 0;
  for (const auto& [key, list] : table_->allowed) {
    for (const CommandGrant& g : list)
      scoped += g.scope.has_value();
  }
  EXPECT_EQ(scoped, 7u);
  EXPECT_EQ(table_->command_scopes.at(1).allow.size(), 9u);
  EXPECT_EQ(table_->command_scopes.at(1).kind, ScopeKind::opener);
  for (uint64_t ref = 2; ref <= 6; ++ref) {
    EXPECT_EQ(table_->command_scopes.at(ref).allow.size(), 10u);
    EXPECT_EQ(table_->command_scopes.at(ref).kind, ScopeKind::fetch);
  }
  EXPECT_EQ(table_->command_scopes.at(7).allow.size(), 2u);

  auto capabilities_of = [&](const std::string& key) {
    std::vector<std::string> out;
    for (const CommandGrant& g : table_->allowed.at(key))
      out.push_back(g.capability);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(capabilities_of("await_initialization"), (V{"windows-loading", "windows-main"}));
  EXPECT_EQ(capabilities_of("lyceo_status"), (V{"lyceo-sign-in", "windows-main"}));
  EXPECT_EQ(capabilities_of("get_startup_status"), (V{"lyceo-sign-in"}));
  EXPECT_EQ(capabilities_of("retry_startup"), (V{"lyceo-sign-in"}));
  EXPECT_EQ(capabilities_of("plugin:event|emit"), (V{"lyceo-sign-in", "windows-loading", "windows-main"}));
  EXPECT_EQ(capabilities_of("plugin:event|emit_to"), (V{"windows-main", "windows-voice-orb"}));
  EXPECT_EQ(capabilities_of("plugin:event|listen"),
            (V{"lyceo-sign-in", "windows-loading", "windows-main", "windows-voice-orb"}));
  EXPECT_EQ(capabilities_of("plugin:window|start_dragging"),
            (V{"lyceo-sign-in", "windows-main", "windows-voice-orb"}));
  EXPECT_EQ(capabilities_of("plugin:store|get_store"), (V{"windows-loading", "windows-main"}));
}

TEST(ResolveAccessTable, RefusesBrokenCapabilities) {
  PermissionTables tables = build_permission_tables();
  auto with = [&](Capability cap) { return resolve_access_table(tables, {std::move(cap)}); };
  EXPECT_FALSE(with({"x", true, std::nullopt, {"main"}, {}, {{"allow-no-such-command", std::nullopt}}}));
  EXPECT_FALSE(with({"x", true, std::nullopt, {"main"}, {}, {{"nope:allow-fetch", std::nullopt}}}));
  EXPECT_FALSE(with({"x", true, std::nullopt, {"ma[in"}, {}, {{"allow-ssh-list", std::nullopt}}}));
  EXPECT_FALSE(with({"x",
                     true,
                     std::nullopt,
                     {"main"},
                     {},
                     {{"core:event:default", std::nullopt}, {"core:event:allow-emit", std::nullopt}}}));
  EXPECT_FALSE(with({"x", true, std::nullopt, {"main"}, {}, {{"http:default", {{{"https://(x)", {}}}}}}}));
  // The core set expands through the nested sets of the core tables.
  auto core = with({"x", true, std::nullopt, {"main"}, {}, {{"core:default", std::nullopt}}});
  ASSERT_TRUE(core) << core.error();
  EXPECT_TRUE(core->allowed.contains("plugin:path|join"));
  EXPECT_TRUE(core->allowed.contains("plugin:resources|close"));
  EXPECT_FALSE(core->allowed.contains("plugin:window|close"));
  // A deny permission lands in the denied map.
  auto deny = with({"x", true, std::nullopt, {"main"}, {}, {{"deny-ssh-list", std::nullopt}}});
  ASSERT_TRUE(deny);
  EXPECT_TRUE(deny->denied.contains("ssh_list"));
  EXPECT_TRUE(deny->allowed.empty());
}

}  // namespace
}  // namespace config
