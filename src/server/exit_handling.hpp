#pragma once
// The application's end of life: the run-event handler that holds an exit back until the local
// service has been retired through the task checkpoint, the exit sequence that tears down the native
// services of the other subsystems, the pending-exit queue of windows' recovery dialogs, and the
// shutdown commands of the local chat windows.
//
// The start-up assembly registers the handler as the application's run-event callback:
//   app.run([&rt](framework::AppHandle& h, framework::RunEvent& e) { lib::on_run_event(rt, h, e); });
// and installs the command bodies with `task_shutdown::install_shutdown_commands(table, rt)`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "server/shutdown_gate.hpp"
#include "server/task_shutdown.hpp"

namespace ipc {
class CommandTable;
}

namespace task_shutdown {

inline constexpr std::string_view local_chat_only_text =
    "Task shutdown controls are available in local chat windows only";
// At exit without a confirmed checkpoint the service is stopped all the same (it must not outlive the
// desktop); these lines say so instead of claiming that it was spared.
inline constexpr std::string_view kill_unconfirmed_text =
    "The shutdown checkpoint was not confirmed; the sidecar is stopped with the desktop";
inline constexpr std::string_view killed_unconfirmed_text =
    "Sidecar stopped at exit without a confirmed shutdown checkpoint";
inline constexpr std::string_view left_to_containment_text =
    "Sidecar could not be inspected at exit; its containment ends it with the desktop process";

// The caller is the main webview of a window labelled "main" or "main-...".
std::expected<void, std::string> require_local_chat_window(const framework::Webview& webview);

// `task_shutdown_status` and `task_shutdown_cancel`.
std::expected<ShutdownNotice, std::string> shutdown_status(const framework::AppHandle& app,
                                                           const framework::Webview& webview);
std::expected<bool, std::string> shutdown_cancel(runtime::Runtime& rt, const framework::AppHandle& app,
                                                 const framework::Webview& webview, const std::string& id);

// An exit was requested: lets it through when the service is retired (or on the restart code),
// otherwise holds it back and starts the quit flow. Never waits.
void on_exit_requested(runtime::Runtime& rt, framework::AppHandle& app, framework::RunEvent& event);

// At exit: true when the owned service has been retired now or there is none to retire.
bool retire_at_exit(const framework::AppHandle& app);

// The exit sequence, each step run whatever the previous ones did.
void exit_sequence(const framework::AppHandle& app);

// Installs the bodies of kill_sidecar, restart_desktop, task_shutdown_status and task_shutdown_cancel.
void install_shutdown_commands(ipc::CommandTable& table, runtime::Runtime& rt);

}  // namespace task_shutdown

namespace webview_recovery {

// The process-wide pending-exit queue: a window's recovery dialog appends its label and then, with the
// queue's lock released, asks the framework to exit with code 200. Callable from any thread.
void request_exit_for_window(const framework::AppHandle& app, const std::string& label);
// With code 200: the oldest queued label (none when the queue is empty); any other code: none.
std::optional<std::string> take_pending_exit(std::optional<int> code);

}  // namespace webview_recovery

namespace lib {

// The application's run-event handler (main thread): exit requests and the exit itself.
void on_run_event(runtime::Runtime& rt, framework::AppHandle& app, framework::RunEvent& event);

}  // namespace lib
