// The main-window guard.

#include "computer/main_app_guard.hpp"

#include "net/url.hpp"

namespace computer::policy {
namespace {

// The host part of the framework's own origin ("http://app.localhost" gives "app.localhost").
std::string_view app_host() {
  std::string_view origin = framework::kAppOrigin;
  if (auto at = origin.find("://"); at != std::string_view::npos)
    origin.remove_prefix(at + 3);
  return origin;
}

std::expected<void, std::string> check(std::string_view label,
                                       const std::expected<std::string, std::string>& url) {
  if (!url)
    return std::unexpected(std::string(cannot_verify_text));
  if (!is_main_app(label, *url))
    return std::unexpected(std::string(main_app_only_text));
  return {};
}

}  // namespace

bool is_main_app(std::string_view label, std::string_view url) {
  if (label != "main")
    return false;
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return false;
  if (!parsed->username().empty() || !parsed->password().empty())
    return false;
  // A default port counts as absent when parsed, so an explicit one is looked for in the text too.
  if (parsed->port().has_value())
    return false;
  const std::string& scheme = parsed->scheme();
  if (scheme == framework::kAppScheme)
    return parsed->host() == "localhost";
  if (scheme == "http" || scheme == "https") {
    if (parsed->host() != app_host())
      return false;
    auto authority = url.substr(url.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return authority.find(':') == std::string_view::npos;
  }
  return false;
}

std::expected<void, std::string> require_main_app(const framework::Window& window) {
  return check(window.label(), window.url());
}

std::expected<void, std::string> require_main_app(const framework::Webview& webview) {
  auto window = webview.window_label();
  if (!window)
    return std::unexpected(std::string(cannot_verify_text));
  // A child webview inside the main window is not the main app.
  if (*window != webview.label())
    return std::unexpected(std::string(main_app_only_text));
  return check(*window, webview.url());
}

}  // namespace computer::policy
