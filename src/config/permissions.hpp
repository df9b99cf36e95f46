#pragma once
// Permission tables: what each "allow-"/"deny-" permission allows or denies, and the named sets that
// group them. The application's own table (its IPC commands) sits under "__app-acl__" beside the
// tables of the framework's facilities, keyed by their prefixes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// One entry of a URL scope, as the JSON object {"url": ...} (with "app" when it names a program).
struct ScopeEntry {
  std::string url;
  std::optional<std::string> app;
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeEntry>> scope_allow;
  std::optional<std::vector<ScopeEntry>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // member identifiers, in stored order
};

struct PermissionTable {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // ascending byte order of identifier
  std::map<std::string, PermissionSet> sets;      // further named sets (none in our tables)
};

// Ascending byte order of the key, so "__app-acl__" comes first.
using PermissionTables = std::map<std::string, PermissionTable>;

inline constexpr std::string_view kAppAclKey = "__app-acl__";

// "allow-" or "deny-" followed by the command name with each "_" written as "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The application's own IPC command names, in the command list's order (the dispatcher's list).
const std::vector<std::string_view>& app_command_names();

// The application's table: both permissions for every command, no default set, no sets, no scopes.
PermissionTable build_app_permission_table();

// A facility whose commands the framework guards, as its permission table is made from.
struct FacilityDefinition {
  std::string_view prefix;                 // "core:window", "http", ...
  std::vector<std::string_view> commands;  // in definition order
  enum class Defaults { none, all, listed } defaults;
  std::vector<std::string_view> default_members;  // for `listed`, in stored order
};
const std::vector<FacilityDefinition>& facility_definitions();

// The facility's name in command keys: the prefix without "core:".
std::string_view facility_name(std::string_view prefix);
// The key under which a page calls a facility's command: "plugin:" + name + "|" + command.
std::string facility_command_key(std::string_view prefix, std::string_view command);

// The 23 facility tables, inserted into `tables` under their prefixes.
void add_facility_tables(PermissionTables& tables);

// The whole map: the application's table, then the facilities' tables.
PermissionTables build_permission_tables();

}  // namespace config
