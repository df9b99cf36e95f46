#pragma once
// The start-up task: from the end of setup to a ready workspace. It moves the start-up status through
// openingStorage and startingService to ready, waits at the sign-in gate until an account is bound,
// registers the states the local-service connection needs, starts the connection set-up as a task of
// its own, decides between the loading window and going straight to the main window, waits for the
// connection, restores per-user state and closes the loading window. It never sets the failed phase:
// the supervisor turns its error into that.
//
// Windows are opened, checked and closed on the main thread by account-bound steps that run only
// while the account captured at the gate is still current; a step whose account has changed is
// skipped, not retried.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "local_service/server_state.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "shell/sign_in_windows.hpp"
#include "startup/init_state.hpp"

namespace startup_task {

inline constexpr std::string_view kTarget = "verizorodar_uva";

inline constexpr std::string_view schedule_failed_text = "Failed to schedule startup window transition";
inline constexpr std::string_view interrupted_text = "Startup window transition was interrupted";

// The connection set-up's entry point, as the task calls it.
using ConnectFn = std::function<runtime::Task<std::expected<void, std::string>>(
    framework::AppHandle app, bool legacy_import_pending, bool migration,
    std::optional<framework::ListenerId> migration_listener, runtime::WatchPublisher<InitStep> init,
    runtime::SharedOneShotSender<server::ConnectionOutcome> result,
    runtime::SharedOneShot<server::ConnectionOutcome> shared_result)>;

// The waits of a start-up and the calls it makes into other parts. A managed state of this type
// (tests register one) replaces the defaults; empty functions keep theirs.
struct Settings {
  // How long the connection may take before the loading window is shown (only when a migration may
  // run), the pause after it opened, and the wait for the loading window's acknowledgement.
  std::chrono::milliseconds loading_grace{std::chrono::seconds(1)};
  std::chrono::milliseconds loading_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds acknowledgement{std::chrono::seconds(5)};
  ConnectFn connect;                            // server::setup_server_connection
  std::function<bool()> legacy_import_pending;  // private_storage::legacy_import_pending
  std::function<bool()> database_exists;        // private_storage_location::sidecar_database_exists
  std::function<void(const framework::AppHandle&)> cli_sync;  // cli::sync_cli_installation
};

// The start-up task; success or the error text the supervisor records.
runtime::Task<std::expected<void, std::string>> startup_task(framework::AppHandle app);

// Registers InitState (with `subscription`), the browser-panel state, the SSH tunnel state and the
// computer-history state, in this order; a type already registered keeps its instance.
void manage_service_states(const framework::AppHandle& app, runtime::WatchSubscriber<InitStep> subscription);

// Starts the command-line tool sync on the blocking pool and does not wait for it.
void spawn_cli_installation_sync(const framework::AppHandle& app);

// One account-bound step on the main thread for the account `captured`; waits without a time limit.
runtime::Task<desktop_account::StepOutcome> window_step(framework::AppHandle app, std::string captured,
                                                        desktop_account::WindowOperation operation);

// Asks the event loop to close `window` (the framework's own close request).
std::expected<void, std::string> window_request(const framework::Window& window);

}  // namespace startup_task
