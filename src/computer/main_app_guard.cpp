// The main-window guard.

#include "computer/main_app_guard.hpp"
#include "base/result.hpp"

namespace computer::policy {
namespace {

std::expected<void, std::string> check(std::string_view label,
                                       const std::expected<std::string, std::string>& url) {
  if (!url)
    return base::fail(cannot_verify_text);
  if (!is_main_app(label, *url))
    return base::fail(main_app_only_text);
  return {};
}

}  // namespace

bool is_main_app(std::string_view label, std::string_view url) {
  return label == "main" && framework::is_app_origin(url);
}

std::expected<void, std::string> require_main_app(const framework::Window& window) {
  return check(window.label(), window.url());
}

std::expected<void, std::string> require_main_app(const framework::Webview& webview) {
  auto window = webview.window_label();
  if (!window)
    return base::fail(cannot_verify_text);
  // A child webview inside the main window is not the main app.
  if (*window != webview.label())
    return base::fail(main_app_only_text);
  return check(*window, webview.url());
}

}  // namespace computer::policy
