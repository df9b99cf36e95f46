#pragma once
// The voice shortcut: the saved choice in voice-shortcut.json, the one process-wide state (choice,
// registration, generation, last error, pending presses), the notice to the main window, the
// start-up restore and the exit reset, and the bodies of its three commands.
//
// This platform registers no global shortcut: choosing a key combination only records why, and no
// press is ever pending. Turning the shortcut off is carried out in full and saved. All changes run
// on the main thread; the state's lock is held only for short sections that call nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "voice/voice_shortcut.hpp"

namespace voice_shortcut {

inline constexpr std::string_view unavailable_text = "Voice shortcuts are temporarily unavailable";
inline constexpr std::string_view unreadable_text = "The saved voice shortcut could not be read";
inline constexpr std::string_view invalid_text =
    "The saved voice shortcut is invalid. Choose a shortcut again.";
inline constexpr std::string_view requires_macos_text = "Global voice shortcuts currently require macOS";
inline constexpr std::string_view not_saved_text =
    "The shortcut is off now, but this choice could not be saved. Retry before quitting.";
inline constexpr std::string_view encode_text = "The voice shortcut event could not be encoded";
inline constexpr std::string_view not_received_text = "The main window could not receive the voice shortcut";
// A press is taken only while it is this fresh.
inline constexpr std::chrono::seconds press_lifetime{10};

namespace state {

struct VoiceShortcutPress {
  std::string token;
  std::uint32_t generation = 0;
  base::SteadyTime pressed_at{};
};

struct VoiceShortcutState {
  VoiceShortcutChoice choice = VoiceShortcutChoice::None;
  bool registered = false;
  std::uint32_t generation = 0;  // wraps
  std::optional<std::string> error;
  std::vector<VoiceShortcutPress> pending;  // in arrival order, all of the current generation
};

// With the state locked: removes the first pending press of the request's generation and token and
// answers whether it was fresh; false without a change while unregistered or for another generation.
bool take_press(VoiceShortcutState& state, const VoiceShortcutRequest& request, base::SteadyTime now);

}  // namespace state

std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app);
std::expected<state::VoiceShortcutChoice, std::string> load_choice(const framework::AppHandle& app);
// Failure has no sentence of its own: the caller records one.
bool save_choice(const framework::AppHandle& app, state::VoiceShortcutChoice choice);
std::expected<state::VoiceShortcutStatus, std::string> apply_choice(const framework::AppHandle& app,
                                                                    state::VoiceShortcutChoice choice,
                                                                    bool save);
std::expected<state::VoiceShortcutStatus, std::string> current_status();
// Every caller ignores the answer: an undelivered notice is dropped and the change stands.
std::expected<void, std::string> notify_main_window(const framework::AppHandle& app);
// Main-thread jobs.
void restore_at_startup(const framework::AppHandle& app);
std::expected<state::VoiceShortcutStatus, std::string> update_on_main_thread(
    const framework::AppHandle& app, state::VoiceShortcutChoice choice);

// The command bodies.
std::expected<state::VoiceShortcutStatus, std::string> status_command(const framework::Webview& webview);
runtime::Task<std::expected<state::VoiceShortcutStatus, std::string>> update_command(
    framework::AppHandle app, framework::Webview webview, state::VoiceShortcutChoice choice);
std::expected<bool, std::string> take_command(const framework::Webview& webview,
                                              const state::VoiceShortcutRequest& request);

namespace testing {
// Back to the initial state, unpoisoned.
void reset();
// Runs `change` on the state under its lock; an exception thrown there poisons it, as in production.
void with_state(const std::function<void(state::VoiceShortcutState&)>& change);
}  // namespace testing

}  // namespace voice_shortcut
