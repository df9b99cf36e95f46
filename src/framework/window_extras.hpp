#pragma once
// Window facilities that only some windows use: the monitor that holds a window, and a navigation
// handler that a webview's owner installs to keep the webview on its page.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace framework {

// A display: its whole area in physical pixels and its scale factor (dots per inch / 96).
struct Monitor {
  Position position;
  Size size;
  double scale_factor = 1.0;
};

// The monitor that holds the window (none when it is on no monitor). The headless backend has one
// display of 1920 x 1080 at (0, 0), scale 1.
std::expected<std::optional<Monitor>, std::string> current_monitor(const Window& window);

// Asked before the webview labelled `label` moves to another page: false cancels the navigation and
// the webview stays where it is. Kept for the label (a later webview of that label has it too); an
// empty function removes it.
using NavigationHandler = std::function<bool(const std::string& url)>;
void set_navigation_handler(const AppHandle& app, std::string label, NavigationHandler handler);
// Whether the handler of `label` (if any) lets the navigation to `url` proceed.
bool navigation_permitted(const AppHandle& app, std::string_view label, const std::string& url);

}  // namespace framework
