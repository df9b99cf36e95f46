#pragma once
// The Daduvazo shortcut: the saved choice in appshots-shortcut.json, the one process-wide state, the
// prerequisites that computer use sets before a shortcut may be registered, the two-phase apply
// around them, the notice to the main window, the restores and the exit reset, and the bodies of its
// three commands.
//
// This platform registers no global shortcut: once the prerequisites pass, a chosen shortcut records
// why it is not registered. The prerequisites run outside the state's lock, so an apply keeps its
// outcome only while the generation it made is still the current one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "computer/computer.hpp"
#include "computer/computer_policy.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "voice/appshots_shortcut.hpp"

namespace appshots_shortcut {

inline constexpr std::string_view unavailable_text = "Shortcut settings are temporarily unavailable";
inline constexpr std::string_view unreadable_text = "The saved Daduvazo shortcut could not be read";
inline constexpr std::string_view invalid_text =
    "The saved Daduvazo shortcut is invalid; choose a shortcut again";
inline constexpr std::string_view not_saved_text = "The shortcut could not be saved";
inline constexpr std::string_view off_not_saved_text =
    "The shortcut is off for this session, but the choice could not be saved";
inline constexpr std::string_view enable_first_text =
    "Enable Daduvazo and choose allowed applications before enabling its shortcut";
inline constexpr std::string_view review_access_text =
    "Review Daduvazo application access in Settings before enabling its shortcut";
inline constexpr std::string_view inactive_desktop_text =
    "Screen Recording permission is unavailable in macOS Settings";
inline constexpr std::string_view requires_macos_text = "Daduvazo shortcuts currently require macOS";
inline constexpr std::string_view app_changed_text =
    "The selected app changed before the Appshot could be captured";
inline constexpr std::string_view encode_text = "The shortcut event could not be encoded";
inline constexpr std::string_view not_received_text = "The Appshot preview could not be opened";
inline constexpr std::chrono::seconds press_lifetime{10};

namespace state {

struct AppshotsShortcutPress {
  std::string bundle_id;
  std::string token;
  std::uint32_t generation = 0;
  base::SteadyTime pressed_at{};
};

struct AppshotsShortcutState {
  AppshotsShortcutChoice choice = AppshotsShortcutChoice::None;
  bool registered = false;       // only with a choice and no error
  std::uint32_t generation = 0;  // wraps
  std::optional<std::string> error;
  std::vector<AppshotsShortcutPress> pending;
};

bool take_press(AppshotsShortcutState& state, const AppshotsShortcutRequest& request, base::SteadyTime now);

}  // namespace state

// What the prerequisites and the take ask of computer use. Unset members (or no managed value) use
// computer use's own functions.
struct ComputerAccess {
  std::function<std::expected<computer::policy::ComputerPreferences, std::string>()> load_access_settings;
  std::function<computer::ComputerDesktopSession()> desktop_session;
  std::function<std::expected<computer::ComputerApplication, std::string>(const framework::AppHandle&)>
      authorize_foreground_application;
};

std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app);
std::expected<state::AppshotsShortcutChoice, std::string> load_choice(const framework::AppHandle& app);
std::expected<void, std::string> save_choice(const framework::AppHandle& app,
                                             state::AppshotsShortcutChoice choice);
std::expected<void, std::string> check_prerequisites(const framework::AppHandle& app,
                                                     state::AppshotsShortcutChoice choice);
std::expected<state::AppshotsShortcutStatus, std::string> apply_choice(const framework::AppHandle& app,
                                                                       state::AppshotsShortcutChoice choice);
std::expected<state::AppshotsShortcutStatus, std::string> current_status();
std::expected<void, std::string> notify_main_window(const framework::AppHandle& app);
// Main-thread jobs.
void restore_at_startup(const framework::AppHandle& app);
std::expected<state::AppshotsShortcutStatus, std::string> status_on_main_thread(
    const framework::AppHandle& app);
std::expected<state::AppshotsShortcutStatus, std::string> update_on_main_thread(
    const framework::AppHandle& app, state::AppshotsShortcutChoice choice);

// The command bodies.
runtime::Task<std::expected<state::AppshotsShortcutStatus, std::string>> status_command(
    framework::AppHandle app, framework::Webview webview);
runtime::Task<std::expected<state::AppshotsShortcutStatus, std::string>> update_command(
    framework::AppHandle app, framework::Webview webview, state::AppshotsShortcutChoice choice);
std::expected<bool, std::string> take_command(const framework::AppHandle& app,
                                              const framework::Webview& webview,
                                              const state::AppshotsShortcutRequest& request);

namespace testing {
void reset();
void with_state(const std::function<void(state::AppshotsShortcutState&)>& change);
}  // namespace testing

}  // namespace appshots_shortcut
