#pragma once
// The process-wide computer control state: the pause switch, the epoch that cancels actions already
// under way, and the reconnecting flag while the local service has not confirmed the current state.
// The pause and the epoch survive restarts in "computer-control.json" in the application's data folder
// (an ordinary file: it names no application and holds nothing private).
//
// Readers that must not take a lock (each browser-panel step) load the control word instead: it holds
// epoch * 2 + 1 while input is disabled (paused or reconnecting) and epoch * 2 otherwise, so a reader
// that expects epoch e may go on exactly when the word equals 2e. It starts at 1, so input counts as
// disabled until the state has been loaded and published once.
//
// Lock order: the computer-action lock, then the access-settings lock, then this one. It is held for
// in-memory steps and the small file only, never across an asynchronous wait, and the events that are
// sent while it is held go through `AppHandle::emit`, which never waits for the main thread.
//
// Every function answers a plain sentence on failure. Those that take a `ControlState&` expect the
// caller to hold the lock (`lock_state`); the others take it themselves.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/mutex.hpp"
#include "computer/computer_control.hpp"
#include "computer/computer_policy.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace computer::control {

inline constexpr std::string_view unavailable_text = "Computer control is unavailable";
inline constexpr std::string_view settings_unavailable_text = "Computer control settings are unavailable";
inline constexpr std::string_view cannot_read_text =
    "Computer control settings cannot be read; input remains disabled";
inline constexpr std::string_view invalid_text =
    "Computer control settings are invalid; input remains disabled";
inline constexpr std::string_view invalid_generation_text =
    "Computer control settings contain an invalid generation";
inline constexpr std::string_view create_failed_text = "Could not create computer control settings";
inline constexpr std::string_view save_failed_text = "Could not save computer control state";
inline constexpr std::string_view encode_failed_text = "Could not encode computer control state";
inline constexpr std::string_view replace_failed_text = "Could not replace computer control state";
inline constexpr std::string_view exhausted_text =
    "Computer control generation is exhausted; input remains disabled";
inline constexpr std::string_view paused_text =
    "Computer Use is paused. Resume it explicitly from Brevaro before sending new actions.";
inline constexpr std::string_view reconnecting_text =
    "Computer Use is reconnecting. This action was cancelled; inspect again after recovery.";
inline constexpr std::string_view changed_text =
    "Computer Use changed while this action was waiting. The old action was cancelled.";
inline constexpr std::string_view resume_unsupported_text = "Computer Use currently requires macOS";
inline constexpr std::string_view resume_disabled_text = "Enable Computer Use in settings before resuming it";
inline constexpr std::string_view live_refusal_text = "Live window sharing currently requires macOS";
// The largest file that is read; a longer one counts as unreadable.
inline constexpr std::size_t max_file_bytes = 1024;

struct ControlState {
  std::optional<std::filesystem::path> loaded_path;  // the file the state was last loaded from
  std::optional<std::string> error;
  std::uint64_t epoch = 0;
  bool paused = false;
  bool reconnecting = false;
  // The file does not hold the pause switch and epoch in memory: a change took effect but its save
  // failed. The next save opportunity (a status read, a check, a confirmation) writes it, so a pause
  // that could not be saved at first is not lost at the next start.
  bool file_behind = false;

  bool input_disabled() const { return paused || reconnecting; }
  ComputerControlStatus status() const { return {.paused = paused, .epoch = epoch, .error = error}; }
};

using ControlGuard = base::Mutex<ControlState>::Guard;

// Takes the one control-state lock; "Computer control is unavailable" once a holder failed with it.
std::expected<ControlGuard, std::string> lock_state();

// The lock-free control word and the pause ticket (counts announced pauses of the current epoch, so
// live sharing notices that a pause happened).
std::atomic<std::uint64_t>& control_word();
std::atomic<std::uint64_t>& pause_ticket();
// True when a lock-free reader that expects `epoch` may go on.
bool input_allowed_for(std::uint64_t epoch);
// Stores the word for `state` (the caller holds the lock).
void publish_control_word(const ControlState& state);

// The path of computer-control.json, or "Computer control settings are unavailable".
std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app);

// Brings the state up to date with the file (nothing is read when it was loaded from `path`
// already). A failure changes nothing, so the next call reads the file again.
std::expected<void, std::string> load_settings(ControlState& state, const std::filesystem::path& path);
// Writes the file atomically (temporary ".computer-control-<uuid>.json" beside it, flushed, moved over).
std::expected<void, std::string> save_state(const std::filesystem::path& path,
                                            const ComputerControlStatus& status);
// Moves to the next epoch with the given pause switch and saves it. The change takes effect in
// memory before the save, so a pause or cancel holds even when the file cannot be written; the save's
// sentence is answered then and the file is marked as behind. At the last epoch nothing moves and
// the generation is exhausted, but a pause is still set and saved there.
std::expected<void, std::string> advance_generation(ControlState& state, const std::filesystem::path& path,
                                                    bool paused);
// Writes the state when the file is behind it; a failure keeps it marked and is answered.
std::expected<void, std::string> persist_if_behind(ControlState& state, const std::filesystem::path& path);

// The refusal for an action that expects `expected`: paused, reconnecting, or another epoch.
std::expected<void, std::string> epoch_error(const ControlState& state, std::uint64_t expected);
std::expected<void, std::string> check_epoch(std::uint64_t expected);
// As check_epoch, but on success the lock stays held in the answered guard, for one step that must
// not race with a pause (bringing a window to the front).
std::expected<ControlGuard, std::string> lock_for_action(std::uint64_t expected);
// Loads the file if needed, publishes the word and checks; answers the epoch that was checked (the
// expected one, or the current one when none was given).
std::expected<std::uint64_t, std::string> refresh_and_check_epoch(const framework::AppHandle& app,
                                                                  std::optional<std::uint64_t> expected);
// The current status, after loading the file if needed and publishing the word.
std::expected<ComputerControlStatus, std::string> load_status(const framework::AppHandle& app);

// --- Changes and announcements -------------------------------------------------------------------

// Pause: set the switch and move to the next epoch. Keep: move to the next epoch only.
enum class Change { pause, keep };

// The body of a pause (pause, none) and of a cancel (keep, its epoch). An expected epoch that is not
// the current one changes nothing and sends nothing. A change is announced; a failed save still
// changed the state in memory, so it is announced as well, with the sentence as the state's error.
std::expected<ComputerControlStatus, std::string> apply_update(const framework::AppHandle& app, Change change,
                                                               std::optional<std::uint64_t> expected);
// Resume is always refused on this platform, with the sentence that fits the saved access
// preferences (or their reading's failure).
std::expected<void, std::string> check_resume_allowed(const framework::AppHandle& app);
std::string resume_refusal(const std::expected<policy::ComputerPreferences, std::string>& saved);
// Cancels actions started under the old access rules (apply_update with keep and no epoch).
std::expected<void, std::string> invalidate_actions(const framework::AppHandle& app);
// Tells the browser panels, adds the live-sharing note after a pause of the current epoch, and starts
// a synchronisation task with the local service (computer/control_sync.hpp). Takes the control-state
// lock briefly; the caller must not hold it.
void announce_state(const framework::AppHandle& app, const ComputerControlStatus& status);
// The live-sharing note for a pause of `epoch`: the state's error and the two events.
void record_live_refusal(const framework::AppHandle& app, std::uint64_t epoch);
// The synchronisation task's hook for a failed attempt at `epoch`: the first failure of the current
// epoch moves to the next epoch and disables input until a confirmation. Answers the status the task
// carries on with, or nothing when the attempt's epoch has moved on (the task then ends).
std::optional<ComputerControlStatus> emit_state(const framework::AppHandle& app, std::uint64_t epoch,
                                                std::string_view sentence);
// The hook for an acknowledged `epoch`, called with the lock held: the confirmed status, Stale when
// the epoch has moved on, or the sentence of a failed save.
struct Stale {};
std::expected<std::variant<ComputerControlStatus, Stale>, std::string> confirm_synced(
    ControlState& state, const std::filesystem::path& path, std::uint64_t epoch);

// The page-facing events, sent to every webview; a failure to send is ignored.
void emit_status_event(const framework::AppHandle& app, const ComputerControlStatus& status);
void emit_sync_error_event(const framework::AppHandle& app, std::string_view sentence);
// Evaluates window.__BV_AGENT__?.controlState(epoch, disabled) in every browser-panel webview.
void broadcast_control_state(const framework::AppHandle& app, bool input_disabled, std::uint64_t epoch);

namespace testing {
// Back to the state of a new process: empty state, unpoisoned lock, word 1, ticket 0.
void reset();
// Poisons the lock, as a holder that failed would.
void poison();
}  // namespace testing

}  // namespace computer::control
