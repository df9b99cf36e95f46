#pragma once
// The main-window guard: computer use, and the senders that reach only the main window, accept a
// window only when it is labelled "main" and shows a page of the application's own origin.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace computer::policy {

inline constexpr std::string_view main_app_only_text =
    "Computer access is available only from the main Brevaro app";
inline constexpr std::string_view cannot_verify_text = "Could not verify the requesting app";

// The label is exactly "main" and the URL is on the application's own origin (framework::is_app_origin).
bool is_main_app(std::string_view label, std::string_view url);

// Nothing, or "Could not verify the requesting app" when the window's URL cannot be read, or
// "Computer access is available only from the main Brevaro app".
std::expected<void, std::string> require_main_app(const framework::Window& window);
std::expected<void, std::string> require_main_app(const framework::Webview& webview);

}  // namespace computer::policy
