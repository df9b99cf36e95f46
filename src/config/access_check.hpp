#pragma once
// The check that runs before every IPC call of a page, and the URL checks of the fetch and opener
// facilities that use the scope the call was let through with.
//
// Only pages of the application's own origin are local callers. Pages of every other origin, the
// "mcp-app" tool pages and the browser panel's child webviews among them, are remote and get no
// grant. The development URL's origin counts as the application's own only in debug builds whose run
// named its development server (the policy has no `dev_url` otherwise), and only for a window's own
// top-level page: a frame of that origin inside our page is remote like any other.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"

namespace config {

// The pages the framework serves the embedded front end under are always local (the framework
// decides which those are); the policy adds only the development URL's origin.
struct OriginPolicy {
  std::optional<std::string> dev_url;  // debug builds only
};

OriginPolicy default_origin_policy(std::optional<std::string> dev_url);

struct CallerOrigin {
  bool local = false;
  std::string url;  // the page URL (kept for remote callers)
};

// `foreign_webview`: the call comes from a webview that shows outside content whatever its URL (a
// browser panel's child webview). `top_level`: the caller is a window's own page, not a frame inside
// it nor a child webview; the development origin is trusted only there.
CallerOrigin classify_origin(std::string_view page_url, const OriginPolicy& policy, bool foreign_webview,
                             bool top_level = true);

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  CallerOrigin origin;
};

// The refusal a page receives: "Command {} not allowed by ACL" with the key as it was sent.
std::string acl_refusal(std::string_view key);

// The grants of `key` that apply to `caller`, in table order; pointers into `table`.
std::vector<const CommandGrant*> applying_grants(const AccessTable& table, std::string_view key,
                                                 const Caller& caller);

// The whole check: denials first, then the grants. An own command from a local caller is let
// through unchecked only when the application has no table of its own.
std::expected<std::vector<const CommandGrant*>, std::string> check_access(const AccessTable& table,
                                                                          std::string_view key,
                                                                          const Caller& caller);

// The fetch facility's check of the URL it is asked to request, against the scopes of the grants
// the call came with and the facility's global scope.
std::expected<void, std::string> check_fetch_url(const AccessTable& table,
                                                 const std::vector<const CommandGrant*>& grants,
                                                 std::string_view url);
// The opener's check of "url" and the optional program "with".
std::expected<void, std::string> check_open_url(const AccessTable& table,
                                                const std::vector<const CommandGrant*>& grants,
                                                std::string_view url, std::optional<std::string_view> with);

}  // namespace config
