#pragma once
// The access policy: which applications the agent may capture (appshots) or drive (control), the
// validation of new preferences, the authorisation of one application for one feature, and the
// settings file computer-access.json in the signed-in student's "desktop-capture" folder.
//
// Applications are named by identifiers of dotted parts ("windows.<64 hex digits>" for running ones);
// identifiers are compared byte for byte, and the application's own identifier (its configuration's
// bundle identifier) is never allowed or accessible.
//
// Lock order: the computer-action lock, then the access-settings lock (held through one update, file
// work included), then the control-state lock. Readers of the preferences take no lock: the file is
// only ever replaced whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "computer/computer.hpp"
#include "computer/computer_policy.hpp"
#include "framework/app.hpp"

namespace computer::policy {

// The one consent revision that counts as accepted.
inline constexpr std::uint32_t accepted_consent_revision = 1;
inline constexpr std::size_t max_allowed_apps = 128;
inline constexpr std::size_t max_application_id_bytes = 200;
// The settings file is read up to one byte past its limit, so an oversized one is noticed.
inline constexpr std::size_t max_settings_bytes = 65'536;
inline constexpr std::string_view settings_folder = "desktop-capture";

inline constexpr std::string_view locked_use_text =
    "Enable and authorize application control before enabling Locked use";
inline constexpr std::string_view all_apps_text = "Choose an explicit application list on Windows";
inline constexpr std::string_view too_many_apps_text = "Choose no more than 128 applications";
inline constexpr std::string_view invalid_apps_text = "Choose valid applications other than Brevaro itself";
inline constexpr std::string_view consent_text =
    "Review and accept application access before enabling this feature";
inline constexpr std::string_view empty_list_text =
    "Choose at least one allowed application before enabling this feature";
inline constexpr std::string_view cannot_access_text = "This application cannot be accessed";
inline constexpr std::string_view not_authorized_text = "Application access has not been authorized";
inline constexpr std::string_view feature_off_text = "This computer feature is turned off";
inline constexpr std::string_view not_allowed_text = "This application is not in your allowed applications";
inline constexpr std::string_view control_unavailable_text =
    "Native computer control is not available on Windows yet";
inline constexpr std::string_view settings_busy_text = "Application settings are temporarily unavailable";
inline constexpr std::string_view sign_in_text = "Sign in before accessing local capture settings";
inline constexpr std::string_view read_disabled_text =
    "Application access settings could not be read; access is disabled";
inline constexpr std::string_view read_failed_text = "Application access settings could not be read";
inline constexpr std::string_view settings_invalid_text = "Application access settings are invalid";
inline constexpr std::string_view no_settings_folder_text = "Application settings directory is unavailable";
inline constexpr std::string_view encode_failed_text = "Could not encode application access settings";
inline constexpr std::string_view save_failed_text = "Could not save application access settings";

enum class AccessFeature { control, appshots };

// 1 to 200 bytes of non-empty dot-separated parts made of ASCII letters, digits, "_" and "-", with at
// least one dot.
bool is_valid_application_id(std::string_view id);

// The new preferences in normalised form (Locked use off without control; the list sorted by bytes
// and without repeats), or the first refusal.
std::expected<ComputerPreferences, std::string> validate_preferences(const ComputerPreferences& current,
                                                                     const ComputerPreferences& next,
                                                                     std::string_view own_id);

// Success, or why `application` may not be used for `feature`.
std::expected<void, std::string> authorize(const ComputerPreferences& preferences, std::string_view own_id,
                                           std::string_view application, AccessFeature feature);

// <student data folder>/desktop-capture, or the session's code, or "Sign in before ...". Takes the
// session's lock briefly: not for the main thread.
std::expected<std::filesystem::path, std::string> capture_settings_dir();
// The saved preferences at `file` as decoded (not validated); a missing file gives the defaults.
std::expected<ComputerPreferences, std::string> read_access_settings(const std::filesystem::path& file);
// capture_settings_dir, then read_access_settings of computer-access.json in it.
std::expected<ComputerPreferences, std::string> load_access_settings(const framework::AppHandle& app);
// Replaces `file` atomically with the compact JSON of `preferences` through private storage.
std::expected<void, std::string> save_access_settings(const std::filesystem::path& file,
                                                      const ComputerPreferences& preferences);
// read_access_settings, then authorize.
std::expected<void, std::string> authorize_application(const std::filesystem::path& file,
                                                       std::string_view own_id, std::string_view application,
                                                       AccessFeature feature);

// The application whose window is in front, authorized for the appshots feature against the signed-in
// student's computer-access.json: its record, or the desktop's, the settings' or the authorization's
// sentence. Reads only; takes the session's lock briefly: not for the main thread.
std::expected<ComputerApplication, std::string> authorize_foreground_application(
    const framework::AppHandle& app);

// What the shortcuts subsystem registers (as managed state) to hear that the access preferences were
// saved: it re-registers the appshots shortcut on the main thread and reports nothing.
struct AccessChangeListener {
  std::function<void(const framework::AppHandle&)> reload_after_access_change;
};

// A check that the session the request began in is still signed in (the session's code otherwise).
using SessionCheck = std::function<std::expected<void, std::string>()>;

// The blocking body of `computer_update_preferences`, after the caller's guard and decoding: validate
// against the saved preferences, refuse control on this platform, check the session, cancel actions
// started under old control rules, save, tell the shortcuts. `session` may be empty.
std::expected<ComputerPreferences, std::string> update_preferences(const framework::AppHandle& app,
                                                                   const ComputerPreferences& next,
                                                                   const SessionCheck& session);
// The same with the settings folder given (the signed-in student's, or its failure).
std::expected<ComputerPreferences, std::string> update_preferences_in(
    const framework::AppHandle& app, const std::expected<std::filesystem::path, std::string>& folder,
    const ComputerPreferences& next, const SessionCheck& session);

}  // namespace computer::policy
