#pragma once
// The computer-access settings and the desktop checks that the Daduvazo shortcut needs before it may
// be registered, and the foreground authorization of its take.
//
// Least forms until computer use is built: the settings are read (never written) from the signed-in
// student's capture folder; the desktop counts as active, since this build has no locked input
// desktop to detect; no application window is ever found in front.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "computer/computer.hpp"
#include "computer/computer_policy.hpp"
#include "framework/app.hpp"

namespace computer::policy {

inline constexpr std::string_view sign_in_for_capture_text =
    "Sign in before accessing local capture settings";
inline constexpr std::string_view access_unreadable_text = "Application access settings could not be read";
inline constexpr std::string_view access_invalid_text = "Application access settings are invalid";
inline constexpr std::string_view application_inaccessible_text = "This application cannot be accessed";
inline constexpr std::string_view access_file_name = "computer-access.json";

// The folder "desktop-capture" in the signed-in student's data folder: the session's codes while no
// student is signed in, or "Sign in before accessing local capture settings".
std::expected<std::filesystem::path, std::string> capture_settings_dir();
// The saved access preferences; a missing file gives the defaults (everything off).
std::expected<ComputerPreferences, std::string> load_access_settings();
// The application in front, authorized for the Daduvazo feature.
std::expected<ComputerApplication, std::string> authorize_foreground_application(
    const framework::AppHandle& app);

}  // namespace computer::policy

namespace computer::windows {

ComputerDesktopSession desktop_session();

}  // namespace computer::windows
