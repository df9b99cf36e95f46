#pragma once
// Window capabilities and the resolved access table.
//
// A capability grants permissions (the application's own "allow-" permissions and the facilities')
// to the windows and webviews whose labels match its patterns. Resolving the five capabilities
// against the permission tables gives the access table: for every command key the grants that can
// let a call through, with the URL scope that travels with the call.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/glob.hpp"
#include "config/permissions.hpp"
#include "config/url_scopes.hpp"

namespace config {

// The sign-in window: its label is also its capability's identifier. One constant for every place
// that names the window (window-state deny list, capabilities, window gates).
inline constexpr std::string_view kSignInWindowLabel = "lyceo-sign-in";
inline constexpr std::string_view kSignInCapability = "lyceo-sign-in";
inline constexpr std::string_view kSignInPage = "/lyceo-sign-in.html";

// One permission a capability names: the application's "allow-x", or "prefix:identifier" of a
// facility ("core:window:allow-close", "http:default"), optionally with a URL scope of its own.
struct CapabilityPermission {
  std::string reference;
  std::optional<std::vector<ScopeEntry>> scope_allow;
};

struct Capability {
  std::string identifier;
  bool local = true;
  std::optional<std::string> remote_url;  // for remote capabilities: the page URL pattern (a glob)
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<CapabilityPermission> permissions;
};

// The application's five capabilities, in the order the configuration enables them.
std::vector<Capability> application_capabilities(const ScopeSettings& settings);

struct CommandGrant {
  enum class Context : uint8_t { local, remote };
  Context context = Context::local;
  std::optional<Glob> remote_url;  // the page URL pattern of a remote grant
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<uint64_t> scope;
  std::string capability;  // which capability made it (for logs and diagnostics)
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;  // key -> grants, by capability id
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<uint64_t, UrlScope> command_scopes;
  std::map<std::string, UrlScope, std::less<>> global_scopes;  // facility prefix -> scope
  bool has_app_acl = false;

  // How many label patterns the grants hold (each grant keeps its own compiled copy).
  size_t compiled_pattern_count() const;
};

// Resolves the capabilities against the tables. Fails on a reference to a permission or set that
// does not exist, a pattern that does not compile, or a command granted twice by one capability.
std::expected<AccessTable, std::string> resolve_access_table(const PermissionTables& tables,
                                                             std::vector<Capability> capabilities);

}  // namespace config
