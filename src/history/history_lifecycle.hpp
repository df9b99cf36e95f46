#pragma once
// Computer history's collection: the state of one attached store, the registered object through which
// every user finds the current one, the collector task that records the foreground window every 15
// seconds, its capture step, and the status.
//
// One `HistoryState` exists per attached store (one student, one folder). A collector carries the
// generation value that was current when it started and acts only while the state's generation still
// equals it; every stop, and the replacement of the state by another student's, raises the generation
// by one and wakes the collector, so a stop takes effect at the next check and a record whose
// collection moved on is never committed. Nothing cancels the collector from outside: a stop waits
// for it to end by itself.
//
// Lock order: the state's lifecycle lock (asynchronous, held across
// awaits) before the collector handle and before the store lock; computer use's action lock before
// the store lock; the store lock before the session's lock, then the last recorded time, then the
// status error. The lifecycle object's own mutex is never held with another lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "computer/computer.hpp"
#include "computer/desktop_windows.hpp"
#include "framework/app.hpp"
#include "history/computer_history.hpp"
#include "history/computer_history_policy.hpp"
#include "history/history_store.hpp"
#include "lyceo/session.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace runtime {
class TimeSource;
}

namespace computer_history {

using policy::ComputerHistoryPreferences;
using Outcome = std::expected<void, std::string>;

inline constexpr std::chrono::seconds collection_period{15};
// Development runs of the real program may run the collector's clock this many times faster (a whole
// number from 1 to 10000), so that a run sees a collection in a moment; release builds never read it.
inline constexpr std::string_view collection_speed_variable = "LYCEO_DEV_HISTORY_COLLECTION_SPEED";
// The clock the collector waits its period on: the runtime's default one unless one is set here.
void set_collector_time(std::shared_ptr<runtime::TimeSource> time);

inline constexpr std::string_view lifecycle_unavailable_text = "History lifecycle is temporarily unavailable";
inline constexpr std::string_view already_running_text = "History collection is already running";
inline constexpr std::string_view stop_failed_text = "Could not finish stopping history collection";
inline constexpr std::string_view collector_stopped_text =
    "The history collector stopped unexpectedly. Review settings to resume.";
inline constexpr std::string_view changed_text = "History collection has been paused or changed";
inline constexpr std::string_view changed_before_commit_text = "History collection changed before commit";
inline constexpr std::string_view storage_unavailable_text = "History storage is temporarily unavailable";
inline constexpr std::string_view status_unavailable_text = "History status is temporarily unavailable";
inline constexpr std::string_view status_incomplete_text = "Could not read history status";

struct HistoryState {
  HistoryState(std::filesystem::path directory, std::string own_app_id,
               std::optional<lyceo::session::SessionCredential> session_binding);
  HistoryState(const HistoryState&) = delete;
  HistoryState& operator=(const HistoryState&) = delete;

  const std::filesystem::path directory;  // the store folder
  const std::string own_app_id;           // the application's own bundle identifier
  // The student the store was attached for; work begun for one student is never finished for another.
  const std::optional<lyceo::session::SessionCredential> session_binding;

  // Serialises everything that stops or starts the collector.
  runtime::AsyncMutex lifecycle_lock;
  // Raised by one by every stop and when the state is replaced; never lowered.
  std::atomic<std::uint64_t> generation{0};
  // Woken right after each raise of the generation.
  runtime::Notify generation_changed;
  // The collector task; the handle stays after the task ended, until a stop takes it.
  base::Mutex<std::optional<runtime::JoinHandle<void>>> collector;
  // Capture time of the last record inserted through this state; none after a clear.
  base::Mutex<std::optional<std::int64_t>> last_recorded_at;
  // The last collection error, shown in the status.
  base::Mutex<std::optional<std::string>> status_error;
  // Held by every reader or writer of the store files for its whole run; holds the store's database,
  // kept open from the first operation until the collection stops at quit or sign-out.
  base::Mutex<computer_history_store::Store> store_lock;
  std::atomic<bool> collecting{false};
};

// Registered once, empty, at start-up; holds the current state.
struct HistoryLifecycle {
  base::Mutex<std::shared_ptr<HistoryState>> current;
  HistoryLifecycle();
};
using Lifecycle = HistoryLifecycle;

// --- Lifecycle ------------------------------------------------------------------------------------

// The state of the signed-in student's store: the current one when it belongs to the same folder and
// sign-in, else a new one that replaces it (the old collector ends at its next check).
std::expected<std::shared_ptr<HistoryState>, std::string> attach_store(HistoryLifecycle& lifecycle,
                                                                       const framework::AppHandle& app);
// The caller holds the state's lifecycle lock; runs on the async runtime.
Outcome start_collection(const std::shared_ptr<HistoryState>& state);
runtime::Task<Outcome> stop_collector(std::shared_ptr<HistoryState> state);
runtime::Task<Outcome> stop_collection(HistoryLifecycle& lifecycle);
runtime::Task<Outcome> stop_collection_at_exit(HistoryLifecycle& lifecycle);
// Starts collection for the signed-in student when the saved preferences say so.
runtime::Task<Outcome> restore_collection(framework::AppHandle app, HistoryLifecycle& lifecycle);
runtime::Task<void> collector(std::shared_ptr<HistoryState> state, std::uint64_t generation);

// The exit path's stop: runs `stop_collection_at_exit` to its end on the application's runtime,
// blocking the calling thread (never a runtime worker).
Outcome stop_collection_blocking(const framework::AppHandle& app);

// Success while the state's student is still the signed-in one.
Outcome binding_check(const HistoryState& state);
// The saved preferences after the binding check (the defaults when none were saved).
std::expected<ComputerHistoryPreferences, std::string> load_preferences(const HistoryState& state);
// The same, but none when no preferences file exists: the only source of a retention to prune with.
std::expected<std::optional<ComputerHistoryPreferences>, std::string> load_saved_preferences(
    const HistoryState& state);
// The retention the student saved, none without a saved preferences file: nothing is pruned then.
inline std::optional<std::uint32_t> saved_retention(const std::optional<ComputerHistoryPreferences>& saved) {
  if (saved)
    return saved->retention_days;
  return std::nullopt;
}
void set_status_error(HistoryState& state, std::optional<std::string> error);
// Shows `error` in the status and saves the preferences with collection turned off.
void disable_after_error(HistoryState& state, std::optional<std::string> error);

// The current time in Unix milliseconds, on the default time source.
std::int64_t now_ms();

// --- One capture step -----------------------------------------------------------------------------

// Blocking: the collector's step for generation `generation`.
Outcome capture_tick(const std::shared_ptr<HistoryState>& state, std::uint64_t generation);
// The gate every captured window passes: still the same student and generation, the application
// allowed, the desktop active and the window unchanged and in front.
Outcome check_collection_current(const HistoryState& state, std::uint64_t generation,
                                 const computer::windows::WindowTarget& window);
// Records one capture; the caller holds computer use's action lock.
Outcome record_capture(HistoryState& state, std::uint64_t generation,
                       const computer::ComputerInspection& capture,
                       const std::function<Outcome()>& window_check);
Outcome check_before_commit(const HistoryState& state, std::uint64_t generation,
                            const std::function<Outcome()>& window_check, bool& refused);
Outcome commit_if_current(const HistoryState& state, std::uint64_t generation,
                          const std::function<Outcome()>& commit);

// --- Status ---------------------------------------------------------------------------------------

runtime::Task<std::expected<ComputerHistoryStatus, std::string>> read_status(
    std::shared_ptr<HistoryState> state);
std::expected<ComputerHistoryStatus, std::string> collect_status(const std::shared_ptr<HistoryState>& state);
std::string encode_status(const ComputerHistoryStatus& status);

}  // namespace computer_history
