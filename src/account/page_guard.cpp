#include "account/page_guard.hpp"

#include "base/result.hpp"
#include "config/capabilities.hpp"
#include "config/glob.hpp"
#include "config/permissions.hpp"

namespace desktop_account {

namespace {

// Whether a local capability that grants `command` names the window. The capabilities are the one
// place that says which windows may call which command.
bool window_granted(std::string_view window_label, std::string_view command) {
  const std::string permission = config::allow_permission_id(command);
  for (const config::Capability& capability : config::application_capabilities(config::ScopeSettings{})) {
    if (!capability.local)
      continue;
    bool grants = false;
    for (const config::CapabilityPermission& p : capability.permissions)
      grants = grants || (p.reference == permission && !p.scope_allow);
    if (!grants)
      continue;
    for (const std::string& pattern : capability.windows) {
      auto glob = config::Glob::compile(pattern);
      if (glob && glob->matches(window_label))
        return true;
    }
  }
  return false;
}

}  // namespace

bool is_granted_own_page(std::string_view window_label, std::string_view webview_label, std::string_view url,
                         std::string_view command) {
  // A second webview inside a granted window (the browser panel's pages) is not that window's page.
  return window_label == webview_label && framework::is_app_origin(url) &&
         window_granted(window_label, command);
}

std::expected<void, std::string> require_granted_own_page(const framework::Webview& webview,
                                                          std::string_view command) {
  auto window = webview.window_label();
  auto url = webview.url();
  if (!window || !url || !is_granted_own_page(*window, webview.label(), *url, command))
    return base::fail(own_pages_only_text);
  return {};
}

}  // namespace desktop_account
