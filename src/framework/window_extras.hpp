#pragma once
// A navigation handler that a webview's owner installs to keep the webview on its page (the monitor
// that holds a window is in framework/monitors.hpp).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/monitors.hpp"

namespace framework {

// Asked before the webview labelled `label` moves to another page: false cancels the navigation and
// the webview stays where it is. Kept for the label (a later webview of that label has it too); an
// empty function removes it.
using NavigationHandler = std::function<bool(const std::string& url)>;
void set_navigation_handler(const AppHandle& app, std::string label, NavigationHandler handler);
// Whether the handler of `label` (if any) lets the navigation to `url` proceed.
bool navigation_permitted(const AppHandle& app, std::string_view label, const std::string& url);

}  // namespace framework
