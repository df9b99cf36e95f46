#pragma once
// What the webview watchdog, the recovery dialog and the quit flow share around a reload or a quit the
// user chose: the process-wide marks of windows the recovery reloaded (a reloaded page asks for its
// mark once, through `take_webview_recovery_report`), the hand-off of dialog reloads to the window's
// watchdog, the actions behind the recovery dialog's buttons, and the native recovery page.
//
// Each list has a mutex of its own, held for one list operation only, and is taken over unchanged
// when a holder failed: a lost label is worse than a stale one.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace ipc {
class CommandTable;
}

namespace webview_recovery {

inline constexpr std::string_view kTarget = "verizorodar_uva::webview_recovery";
inline constexpr std::string_view kWindowsTarget = "verizorodar_uva::windows";

// Adds the label to the reloaded windows unless it is there.
void mark_reloaded(const std::string& label);
// Removes the label's mark; true when it was there.
bool take_mark(const std::string& label);

// The dialog hand-off: a Reload chosen in a dialog, consumed by the window's watchdog.
void hand_off_dialog_reload(const std::string& label);
// Removes the label's hand-off entry; true when it was there.
bool take_dialog_reload(const std::string& label);

// Tests only: empties both lists.
void forget_marks_for_tests();

// The recovery dialog's title and buttons.
inline constexpr std::string_view dialog_title = "Brevaro needs to reload";
inline constexpr std::string_view dialog_message =
    "The Brevaro window stopped rendering. Your chats and running tasks are safe; the assistant service is "
    "still running.";
inline constexpr std::string_view reload_button = "Reload";
inline constexpr std::string_view quit_button = "Quit";

// Reload chosen in a dialog: hands the reload to the watchdog, marks the window and reloads it; a
// failed reload withdraws the mark (the hand-off stays).
void reload_from_dialog(const framework::Webview& webview);
// Quit chosen in a dialog: queues the window's label and asks for the exit with code 200.
void quit_from_dialog(const framework::AppHandle& app, const std::string& label);
// The recovery dialog's answer: its OK answer reloads, every other answer quits.
void on_dialog_answer(const framework::Json& answer, const framework::Webview& webview,
                      const framework::AppHandle& app);

// Opens or reveals the sign-in window; an error text when it cannot.
using OpenSignInWindow = std::function<std::expected<void, std::string>(const framework::AppHandle&)>;
// The native recovery page: the sign-in window, or, when that cannot be shown, a message that tells
// the user to restart. Neither is waited for.
void show_native_recovery_page(const framework::AppHandle& app, const OpenSignInWindow& open_sign_in);

// The `take_webview_recovery_report` body: the calling window's mark, taken.
bool take_webview_recovery_report(const framework::Webview& caller);
void install_webview_recovery_commands(ipc::CommandTable& table);

}  // namespace webview_recovery
