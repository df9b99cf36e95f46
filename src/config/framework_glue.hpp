#pragma once
// Hands the application context to our framework layer: the framework's context value, the access
// check run before every IPC call, the app scheme's asset serving, and the URL checks of the fetch
// and opener facilities over the grants a call was let through with.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "framework/app.hpp"

namespace config {

// What a call that passed the access check carries (in `Invoke::grants()`): its applying grants,
// and the table they point into, kept alive with them.
struct AppliedGrants {
  std::shared_ptr<const AccessTable> table;
  std::vector<const CommandGrant*> grants;
};

// Browser panels show outside sites in child webviews of the main window ("bv-browser-panel-...");
// their calls are never local, whatever page they show.
bool is_browser_panel_webview(std::string_view webview_label);

framework::AccessCheck make_access_check(
    std::shared_ptr<const AccessTable> table, OriginPolicy policy,
    std::function<bool(std::string_view)> foreign_webview = is_browser_panel_webview);
void install_access_check(framework::AppBuilder& builder, const Context& context);

// The app scheme's answer to one request (its URL's path is looked up with the fallbacks).
framework::SchemeResponse serve_app_request(const AssetTable& table, std::string_view csp,
                                            const framework::SchemeRequest& request);

// The framework's context: identity, the window list, plugin settings, the development URL (debug
// builds), the asset handler, the access check and the default icon.
framework::Context to_framework_context(const Context& context);

// Scope checks for the facilities, reading the grants from the call (a call without them admits
// nothing). Signatures match the facilities' hooks.
std::expected<void, std::string> fetch_scope_check(const framework::Invoke& call, std::string_view url);
std::expected<void, std::string> opener_scope_check(const framework::Invoke& call, std::string_view url,
                                                    std::optional<std::string_view> with);

}  // namespace config
