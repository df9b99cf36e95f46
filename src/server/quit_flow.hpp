#pragma once
// The application quit flow and the stop commands: quitting only after the local service confirmed a
// safe checkpoint, the withdrawal of an abandoned or cancelled generation, the dialog that tells the
// user why the application stayed open, kill_sidecar and restart_desktop.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "server/shutdown_gate.hpp"

namespace task_shutdown {

// The code with which "Retry Quit" asks the framework to exit again (a window's recovery request).
inline constexpr int retry_exit_code = 200;

inline constexpr std::string_view exit_failure_title = "Brevaro could not exit";
inline constexpr std::string_view retry_quit_button = "Retry Quit";
inline constexpr std::string_view reload_button = "Reload";
inline constexpr std::string_view quit_anyway_button = "Quit Anyway";
inline constexpr std::string_view keep_open_button = "Keep Open";

// "Brevaro could not safely exit.\n\n{reason}\n\nRetry after ...".
std::string exit_failure_message(std::string_view reason);
// The message of the dialog offered after a plain quit failed.
std::string quit_anyway_message(std::string_view reason);
// Whether a plain quit that failed this way offers "Quit Anyway": only once the deadline passed or
// the service refused the checkpoint, never while it is still starting or answering "not ready".
bool offers_quit_anyway(std::string_view failure);

// Runs the checkpoint, retires the service, closes the workspace and exits with `exit_code` (0 when
// none); on failure the application stays open and the user is told why.
runtime::Task<void> quit_with_checkpoint(framework::AppHandle app, std::optional<std::string> window_label,
                                         std::optional<int> exit_code);

// The front end's cancellation: withdraws the fence, then Idle and the "cancelled" notice.
runtime::Task<void> cancel_quit_task(framework::AppHandle app, TicketPtr ticket);

// The dialog of a failed quit asked for by a window's recovery dialog; returns at once.
void show_exit_failure_dialog(const framework::AppHandle& app, const std::string& window_label,
                              const std::string& failure);
// The dialog of a failed plain quit: the user may quit anyway (the work still running in the service
// is then stopped with it, without a confirmed checkpoint) or keep the application open. Returns at
// once.
void show_quit_anyway_dialog(const framework::AppHandle& app, const std::string& failure,
                             std::optional<int> exit_code);

// Whether an answer counts as the dialog's accepting (first) button.
bool accepted(const framework::Json& answer, std::string_view first_button);

}  // namespace task_shutdown

namespace lib {

// Checkpoint, retirement and workspace teardown, stopping at the first failure.
runtime::Task<std::expected<void, std::string>> stop_sidecar_safely(framework::AppHandle app);

}  // namespace lib
