#include "config/access_check.hpp"

#include "framework/app.hpp"
#include "net/url.hpp"

namespace config {

OriginPolicy default_origin_policy(std::optional<std::string> dev_url) {
  return OriginPolicy{std::move(dev_url)};
}

CallerOrigin classify_origin(std::string_view page_url, const OriginPolicy& policy, bool foreign_webview,
                             bool top_level) {
  CallerOrigin remote{false, std::string(page_url)};
  if (foreign_webview)
    return remote;
  if (framework::is_app_origin(page_url))
    return {true, std::string(page_url)};
  auto url = net::Url::parse(page_url);
  if (!url)
    return remote;
  if (policy.dev_url && top_level) {
    auto dev = net::Url::parse(*policy.dev_url);
    if (dev && url->is_special() && !dev->origin().opaque && url->origin() == dev->origin()) {
      return {true, std::string(page_url)};
    }
  }
  return remote;
}

std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

namespace {

bool grant_applies(const CommandGrant& g, const Caller& caller) {
  if (g.context == CommandGrant::Context::local) {
    if (!caller.origin.local)
      return false;
  } else {
    if (caller.origin.local || !g.remote_url || !g.remote_url->matches(caller.origin.url))
      return false;
  }
  for (const Glob& p : g.webviews) {
    if (p.matches(caller.webview_label))
      return true;
  }
  for (const Glob& p : g.windows) {
    if (p.matches(caller.window_label))
      return true;
  }
  return false;
}

std::vector<const CommandGrant*> applying_in(
    const std::map<std::string, std::vector<CommandGrant>, std::less<>>& map, std::string_view key,
    const Caller& caller) {
  std::vector<const CommandGrant*> out;
  auto it = map.find(std::string(key));
  if (it == map.end())
    return out;
  for (const CommandGrant& g : it->second) {
    if (grant_applies(g, caller))
      out.push_back(&g);
  }
  return out;
}

}  // namespace

std::vector<const CommandGrant*> applying_grants(const AccessTable& table, std::string_view key,
                                                 const Caller& caller) {
  if (!applying_in(table.denied, key, caller).empty())
    return {};
  return applying_in(table.allowed, key, caller);
}

std::expected<std::vector<const CommandGrant*>, std::string> check_access(const AccessTable& table,
                                                                          std::string_view key,
                                                                          const Caller& caller) {
  const bool facility = key.starts_with("plugin:");
  if (!facility && !table.has_app_acl && caller.origin.local)
    return std::vector<const CommandGrant*>{};
  auto grants = applying_grants(table, key, caller);
  if (grants.empty())
    return std::unexpected(acl_refusal(key));
  return grants;
}

namespace {

// The scopes in force for one call: those its grants reference, and the facility's global scope.
std::vector<const UrlScope*> scopes_for(const AccessTable& table,
                                        const std::vector<const CommandGrant*>& grants,
                                        std::string_view prefix) {
  std::vector<const UrlScope*> out;
  for (const CommandGrant* g : grants) {
    if (!g->scope)
      continue;
    if (auto it = table.command_scopes.find(*g->scope); it != table.command_scopes.end())
      out.push_back(&it->second);
  }
  if (auto it = table.global_scopes.find(prefix); it != table.global_scopes.end()) {
    out.push_back(&it->second);
  }
  return out;
}

bool admitted(const std::vector<const UrlScope*>& scopes, std::string_view url,
              std::optional<std::string_view> with) {
  bool allowed = false;
  for (const UrlScope* s : scopes) {
    if (s->denies(url, with))
      return false;
    if (s->allows(url, with))
      allowed = true;
  }
  return allowed;
}

}  // namespace

std::expected<void, std::string> check_fetch_url(const AccessTable& table,
                                                 const std::vector<const CommandGrant*>& grants,
                                                 std::string_view url) {
  if (admitted(scopes_for(table, grants, "http"), url, std::nullopt))
    return {};
  return std::unexpected(fetch_refusal(url));
}

std::expected<void, std::string> check_open_url(const AccessTable& table,
                                                const std::vector<const CommandGrant*>& grants,
                                                std::string_view url, std::optional<std::string_view> with) {
  if (admitted(scopes_for(table, grants, "opener"), url, with))
    return {};
  return std::unexpected(open_url_refusal(url, with));
}

}  // namespace config
