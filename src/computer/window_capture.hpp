#pragma once
// Window capture: a picture of one application window with its accessible text, taken by a separate
// short-lived helper process (the embedded capture helper run by Windows PowerShell, see
// capture_helper_script.hpp) so that nothing of the other application's rendering or accessibility
// tree runs in this process.
//
// Two callers: the appshot (`take_snapshot`, the body of `computer_snapshot`) and computer history
// (`capture_foreground_window`, the collector's capture step). Between every stage, and on every poll
// of the running helper, the caller's recheck runs again, so a capture stops as soon as the session
// ends, control is paused or the epoch moves on, the application is no longer allowed, or the desktop
// or the window changes; the helper is killed and reaped whichever way a capture ends.
//
// Both captures block their thread for at most the helper's limit (8 s) plus the 250 ms allowed for
// its output: run them on the blocking pool. The limit is measured on `runtime::default_time()`, so
// tests move it with virtual time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "computer/computer.hpp"
#include "computer/computer_capture.hpp"
#include "computer/desktop_windows.hpp"
#include "os/capture_helper.hpp"

namespace computer {

inline constexpr std::string_view busy_text = "Another computer action is still in progress";

// One capture or computer action at a time, process-wide; captures take it without waiting, and so
// does the history collector's capture step.
base::Mutex<>& action_lock();
// The lock, or "Another computer action is still in progress" while someone holds it.
std::expected<base::Mutex<>::Guard, std::string> try_action_lock();

// A check without arguments, run between the stages of a capture: success or a sentence.
using Recheck = std::function<std::expected<void, std::string>()>;

// What `computer_snapshot` hands its blocking task.
struct SnapshotContext {
  // The session requirement the command captured: success while that session is still signed in.
  // Empty when the command captured none.
  Recheck session;
  std::optional<std::uint64_t> expected_epoch;  // the caller's ticket
  std::filesystem::path settings_dir;           // the folder holding computer-access.json
  std::string own_id;                           // the application's own bundle identifier
  ComputerSnapshotInput input;
};

// Takes the action lock without waiting, then runs capture_application.
std::expected<ComputerSnapshot, std::string> take_snapshot(const SnapshotContext& context);
std::expected<ComputerSnapshot, std::string> capture_application(const ComputerSnapshotInput& input,
                                                                 std::optional<std::uint64_t> ticket,
                                                                 const SnapshotContext& context);

// The collector's step, given by computer history: its check that the collection is still current
// for a target (ending with require_active_desktop, foreground required), and its store, which runs
// the recheck once more inside its write transaction.
struct HistoryStep {
  std::function<std::expected<void, std::string>(const windows::WindowTarget&)> check_collection_current;
  std::function<std::expected<void, std::string>(const ComputerInspection&, const Recheck&)> record_capture;
};
// The text of the foreground window, handed to the history store; the caller holds the action lock.
std::expected<void, std::string> capture_foreground_window(const HistoryStep& step);

}  // namespace computer

namespace computer::windows {

inline constexpr std::string_view system_dir_text = "The Windows system directory is unavailable";
inline constexpr std::string_view system_root_text = "The Windows system root is unavailable";
inline constexpr std::string_view helper_too_large_text = "The embedded Windows capture helper is too large";
inline constexpr std::string_view start_failed_text =
    "Windows PowerShell could not start the isolated capture helper";
inline constexpr std::string_view no_output_pipe_text = "The capture helper output is unavailable";
inline constexpr std::string_view no_input_pipe_text = "The capture helper input is unavailable";
inline constexpr std::string_view send_failed_text =
    "Could not send the selected window to the capture helper";
inline constexpr std::string_view observe_failed_text = "Could not observe the capture helper";
inline constexpr std::string_view timed_out_text =
    "Windows window capture timed out; the isolated helper was stopped";
inline constexpr std::string_view output_open_text = "The capture helper did not close its output";
inline constexpr std::string_view output_unreadable_text = "The capture helper output could not be read";
inline constexpr std::string_view output_limit_text = "The captured window exceeds the output limit";
inline constexpr std::string_view invalid_result_text = "Windows returned an invalid capture result";
inline constexpr std::string_view incomplete_text = "Windows capture did not complete";
inline constexpr std::string_view no_image_text = "Windows did not return a window image";
inline constexpr std::string_view invalid_image_text = "Windows returned an invalid window image";
inline constexpr std::string_view bad_image_text = "Windows returned an invalid or oversized window image";
inline constexpr std::string_view no_text_text = "The selected window has no accessible text";
inline constexpr std::string_view text_limit_text = "The accessible window text exceeds the collection limit";
inline constexpr std::string_view activation_ticket_text =
    "Activating an application requires a current Computer Use ticket";
inline constexpr std::string_view activation_refused_text =
    "Windows could not activate this application; switch to its window and try again";
inline constexpr std::string_view no_window_text =
    "The selected application has no capturable visible window";

inline constexpr std::chrono::milliseconds helper_limit{8000};
inline constexpr std::chrono::milliseconds helper_poll{25};
inline constexpr std::chrono::milliseconds output_grace{250};
// The output is read up to one byte past its limit, so an oversized one is noticed without reading it all.
inline constexpr std::size_t max_output_bytes = 12 * 1024 * 1024;
inline constexpr std::size_t max_encoded_command_chars = 30'000;
inline constexpr std::size_t max_png_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t min_png_bytes = 24;
inline constexpr std::uint32_t max_png_side = 2048;
inline constexpr std::size_t max_text_chars = 16'000;
inline constexpr std::size_t max_error_chars = 300;

// The helper's decoded result and its exit code.
struct HelperRun {
  capture::Observation result;
  int exit_code = 0;
};

// One helper process for `target`: started, sent the request, polled until it exits (running the
// recheck on every poll), its output read and decoded.
std::expected<HelperRun, std::string> run_capture_helper(const WindowTarget& target, bool image, bool text,
                                                         bool foreground, const Recheck& recheck);

// How the helper is started: the program's own helper when one is configured
// (os::capture_helper::set_helper_program), else Windows PowerShell under the system folder with the
// encoded script; the sentence of the first check that fails otherwise.
std::expected<os::capture_helper::Plan, std::string> helper_plan();

// The helper script encoded as -EncodedCommand takes it (UTF-16LE, then standard base64).
std::string encoded_helper_command();

// The request sent to the helper: one compact JSON object.
std::string helper_request(const WindowTarget& target, bool image, bool text, bool foreground);

// The PNG checks: size, signature, the stated size within limits and equal to the IHDR's.
bool png_matches(std::string_view bytes, std::uint32_t width, std::uint32_t height);

// The first `n` code points of `text` (never cutting a character in two), and how many there are.
std::string first_chars(std::string_view text, std::size_t n);
std::size_t char_count(std::string_view text);

// "2026-12-16T10:20:30.5+00:00"-style: UTC, offset written +00:00, fraction only as far as needed
// (none, 3, 6 or 9 digits).
std::string captured_at(std::chrono::system_clock::time_point t);

}  // namespace computer::windows
