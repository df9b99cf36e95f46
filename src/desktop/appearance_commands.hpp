#pragma once
// The appearance requests of the front end that this platform cannot carry out: the dock icon
// (`dock_icon_status`, `dock_icon_update`, main window only) and the native sidebar material
// (`sidebar_material_status`, `sidebar_material_update`, conversation windows only). Each keeps its
// window check and answers its fixed status; nothing is applied, stored or restored.
//
// The bodies run on the async runtime; the status work is posted to the main thread and awaited
// without blocking a worker.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/appearance.hpp"
#include "desktop/material.hpp"
#include "framework/app.hpp"

namespace ipc {
class CommandTable;
}

namespace appearance {

inline constexpr std::string_view main_window_only_text =
    "Dock icons can be managed only from the main Brevaro window";
inline constexpr std::string_view macos_only_text = "Dock icons are available only on macOS";
inline constexpr std::string_view service_unavailable_text = "The app icon service is unavailable";
inline constexpr std::string_view service_stopped_text =
    "The app icon service stopped before completing the request";

// The process-wide dock-icon state, created on first use; nothing writes it on this platform.
struct DockIconState {
  std::mutex mutex;
  DockIconChoice selected = DockIconChoice::Default;
  std::optional<std::string> error;
};
DockIconState& dock_icon_state();

// Unsupported, the state's choice and error, no options.
DockIconStatus current_status();

}  // namespace appearance

namespace material {

inline constexpr std::string_view cannot_verify_text = "The requesting window could not be verified";
inline constexpr std::string_view conversation_only_text =
    "Sidebar material is available only in Brevaro conversation windows";
inline constexpr std::string_view unavailable_text = "Window appearance is unavailable";
inline constexpr std::string_view ended_text = "The appearance request ended before completion";
inline constexpr std::string_view macos_only_text = "Native sidebar material requires macOS";

// "main", "main-" and a number from 1 to 4294967295 written without a leading zero, or
// "main-chat-ses_" and 26 ASCII letters or digits.
bool is_conversation_label(std::string_view label);
// The label is a conversation window's, the webview is its window's own, and its page is on the
// application's own origin.
std::expected<void, std::string> require_conversation_window(const framework::Webview& webview);

}  // namespace material

namespace appearance {

// Refuses a calling webview that is not the main window on the application's own origin.
using MainAppGuard = std::function<std::expected<void, std::string>(const framework::Webview&)>;

void install_appearance_commands(ipc::CommandTable& table, MainAppGuard guard);

}  // namespace appearance
