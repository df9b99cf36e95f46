#pragma once
// The program's own "webview-defaults" facility: every webview the application creates (application
// windows, child webviews, any other) has the engine's built-in context menu turned off, so that only
// the menus the front end draws appear. A failure only leaves the built-in menu on, with a warning.

#include <memory>
#include <string_view>

#include "framework/app.hpp"

namespace webview_defaults {

inline constexpr std::string_view log_target = "verizorodar_uva::window_customizer";
inline constexpr std::string_view menus_not_disabled_text = "Failed to disable default WebView context menus";
inline constexpr std::string_view menus_not_configured_text = "Failed to configure WebView context menus";

// Its webview-created hook: posts the settings job for `webview`.
void disable_default_context_menus(const framework::Webview& webview);

std::shared_ptr<framework::Plugin> init();

}  // namespace webview_defaults
