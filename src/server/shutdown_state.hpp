#pragma once
// The operations that move the shutdown state: starting or resuming a quit generation, deciding
// whether a confirmed lease still covers the running service, retiring the owned service, and the
// notices that tell the main window where the protocol stands. Also the time limits of the quit
// protocol and the entry points of neighbouring subsystems that the quit and exit steps call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "local_service/server_state.hpp"
#include "runtime/runtime.hpp"
#include "server/shutdown_gate.hpp"
#include "server/task_shutdown.hpp"

namespace task_shutdown {

inline constexpr std::string_view kTarget = "verizorodar_uva::task_shutdown";

inline constexpr std::string_view generation_exhausted_text = "Task shutdown generation is exhausted";
inline constexpr std::string_view already_preparing_text = "Brevaro is already preparing to quit";
inline constexpr std::string_view cannot_inspect_owned_text = "Cannot inspect the owned task process";
inline constexpr std::string_view not_confirmed_text = "Task shutdown has not been confirmed";
inline constexpr std::string_view permission_expired_text =
    "Task shutdown permission expired or its process changed. Retry quitting.";
inline constexpr std::string_view quit_cancelled_text = "Quit was cancelled";
inline constexpr std::string_view deadline_text = "Task checkpoint exceeded the quiet quit deadline";

// The time limits of the quit protocol and the clocks it reads. A managed state of this type (tests
// register shorter limits and a manual clock) replaces the defaults.
struct QuitSettings {
  std::chrono::milliseconds quiet_quit_deadline{std::chrono::seconds(15)};
  std::chrono::milliseconds readiness_wait{std::chrono::seconds(12)};
  std::chrono::milliseconds prepare_timeout{std::chrono::seconds(12)};
  std::chrono::milliseconds not_ready_pause{250};
  std::chrono::milliseconds fence_cancel_timeout{std::chrono::seconds(3)};
  std::chrono::milliseconds recovery_page_delay{std::chrono::seconds(5)};
  // More than this must remain of a lease's monotonic hold, and at least `min_remaining_ms` of its
  // wall-clock hold, for the lease to still allow retiring the service.
  std::chrono::milliseconds lease_margin{std::chrono::seconds(2)};
  std::shared_ptr<base::Clock> clock = base::system_clock();
};
QuitSettings quit_settings(const framework::AppHandle& app);

// The exit steps that belong to other subsystems, in the order the exit sequence runs them. Each is
// called when it is set and skipped when it is not; the shell fills in those of the built subsystems.
struct ExitHooks {
  // The desktop-account client's closing (only when the client state is managed and holds a client).
  std::function<void(const framework::AppHandle&)> close_account_client;
  std::function<void(const framework::AppHandle&)> clear_appshots_registration;
  std::function<void(const framework::AppHandle&)> clear_voice_registration;
  std::function<void(const framework::AppHandle&)> hide_pet;
  // Stops computer-history collection, blocking until it ended (only when its lifecycle is managed).
  std::function<std::expected<void, std::string>(const framework::AppHandle&)> stop_history_collection;
  // Stops every SSH tunnel (only when the tunnel registry is managed).
  std::function<void(const framework::AppHandle&)> stop_ssh_tunnels;
  // Signs the student out, waiting at most its own limit, and logs when that ran out.
  std::function<void(const framework::AppHandle&)> sign_out_at_quit;
  // The private-storage lock before a workspace is closed. Unset: private storage is dormant on this
  // platform and the lock succeeds at once.
  std::function<runtime::Task<std::expected<void, std::string>>(const framework::AppHandle&)>
      lock_private_storage;
};
// The registered hooks, or an empty set.
ExitHooks exit_hooks(const framework::AppHandle& app);

// What the quit flow shows the user when a quit cannot finish, reached in the recovery subsystem and
// the dialogs. Each entry is called when it is set; unset, the quit flow's own fallback runs.
struct QuitHooks {
  // The native recovery page from which the user can reopen the application's window. Unset: none.
  std::function<void(const framework::AppHandle&)> show_native_recovery_page;
  // Reloads a window through the webview recovery. Unset: a plain reload of its webview.
  std::function<void(const framework::AppHandle&, const std::string& label)> reload_window;
  // Shows a native dialog; the answer comes back on the dialog's own thread. Unset: the backend's.
  std::function<void(const framework::AppHandle&, const framework::DialogRequest&, framework::DialogAnswer)>
      show_dialog;
};
// The registered hooks, or an empty set.
QuitHooks quit_hooks(const framework::AppHandle& app);

// A step whose body belongs to a subsystem that has not registered it (an exit step, the native
// recovery page, the local-service recovery's arming) is skipped; this says so in the log, once per
// process for each step, so that a missing registration cannot go unnoticed.
void note_unregistered_hook(std::string_view step);
// Tests only: forgets which steps were already reported.
void forget_unregistered_hooks_for_tests();

// A snapshot of the owned local service: none when ServerState is not managed or holds no record.
std::expected<std::optional<server::OwnedService>, std::string> snapshot_owned_process(
    const framework::AppHandle& app);

// Two snapshots denote the same process when they share the lifecycle handle.
bool same_process(const server::OwnedService& a, const server::OwnedService& b);

// Wall-clock milliseconds since the Unix epoch, or nullopt before the epoch.
std::optional<std::uint64_t> wall_millis(const base::Clock& clock);

struct BeginQuit {
  TicketPtr ticket;
  std::optional<ReadyLease> resumed;  // a still-valid lease of an earlier preparation
};

// Starts a new generation from Idle, or resumes a still-valid Ready lease; the caller holds `state`.
// A Ready whose lease no longer holds (or whose ticket was cancelled) counts as Idle: nothing else
// would ever move it on, and every later quit and gated operation would be refused for good.
std::expected<BeginQuit, std::string> begin_quit(ShutdownRecord& record,
                                                 const std::optional<server::OwnedService>& owner,
                                                 const QuitSettings& settings);

bool lease_still_valid(const ReadyLease& lease, const std::optional<server::OwnedService>& owner,
                       const QuitSettings& settings);

// Retires the owned service under a valid Ready lease and moves the phase to Finished.
std::expected<void, std::string> finish_shutdown(const framework::AppHandle& app);
// The same for the main thread at exit: a gated operation holding the lock (the phase is then Idle)
// gives "Task shutdown has not been confirmed" at once instead of stalling the exit behind it.
std::expected<void, std::string> finish_shutdown_without_stalling(const framework::AppHandle& app);

// Sends the notice as "brevaro:task-checkpoint" to the webview labelled "main"; failures are ignored.
void notify_checkpoint(const framework::AppHandle& app, const ShutdownNotice& notice);
// The "blocked" notice for the ticket, then the warning with the reason.
void notify_blocked(const framework::AppHandle& app, const ShutdownTicket& ticket, std::string_view reason);
// Keeps a reopenable window after a failed desktop teardown.
void preserve_recovery_window(const framework::AppHandle& app, std::string_view failure);

// The notice `task_shutdown_status` answers for the current record.
ShutdownNotice status_notice(const ShutdownRecord& record);

}  // namespace task_shutdown
