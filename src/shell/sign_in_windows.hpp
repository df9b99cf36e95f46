#pragma once
// Completing a sign-in and the account-bound window steps of the start-up.
//
// A sign-in that completes while start-up is still running only opens the start-up sign-in gate; the
// start-up task then opens the loading and main windows and closes the sign-in window itself, each
// as an account-bound step on the main thread that runs only while the account it captured is still
// current. A sign-in that completes after initialisation replaces the sign-in window with the main
// window at once.
//
// Locks: a step tries the account transition lock (it runs on the main thread, which never waits for
// it), then takes the account state lock, and releases the state lock before its window operation
// runs; it holds no lock while it answers. Window operations never wait for the main thread, so the
// completion may run them while it holds the transition lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/channels.hpp"

namespace desktop_account {

inline constexpr std::string_view sign_in_unavailable_text = "Sign-in is no longer available";
inline constexpr std::string_view signed_out_code = "LYCEO_SIGNED_OUT";

// "Failed to recreate main window: " + error.
std::string recreate_main_window_error(std::string_view error);

// The window operations, on the main thread.
std::expected<framework::Window, std::string> open_loading_window(const framework::AppHandle& app);
std::expected<void, std::string> open_main_window(const framework::AppHandle& app);
// Without a sign-in window there is nothing to close.
std::expected<void, std::string> close_sign_in_window(const framework::AppHandle& app);
// Opens the sign-in window, or brings the open one forward. Not account-bound: it is what a start
// without a bound sign-in shows.
std::expected<void, std::string> open_sign_in_window(const framework::AppHandle& app);

// open_main builds the main window, or brings an open one forward; ensure_main builds it only when it
// is not open and leaves an open one as it is (a main window built hidden stays hidden until its page
// has painted or its reveal fallback fires).
enum class WindowOperation { none, open_loading, open_main, ensure_main, close_sign_in };

// What an account-bound step answers: the operation ran (with the loading window for open_loading),
// it failed or was refused with a text, or the account changed so it was not run (not an error: the
// caller leaves that window alone).
struct StepOutcome {
  enum class Kind { done, failed, skipped };
  Kind kind = Kind::failed;
  std::optional<framework::Window> window;
  std::string error;
};

// The step itself, run on the main thread; the outcome goes to `reply` (dropped when nobody waits).
// It never waits for the transition lock: while another holder has it (an account-bound step may
// keep it across network requests) the step is posted again after `busy_retry_delay`.
inline constexpr std::chrono::milliseconds busy_retry_delay{10};
void restore_windows_after_sign_in(const framework::AppHandle& app, std::string captured,
                                   WindowOperation operation, runtime::OneShotSender<StepOutcome> reply);

// Shows the main window in place of the sign-in window once initialisation has finished; before that
// it does nothing (the start-up task opens the windows).
std::expected<void, std::string> replace_sign_in_window(const framework::AppHandle& app);

// The completion of a sign-in whose binding key is `binding_key`: under the account gate for that
// key, checks the restore generation the session captured, replaces the sign-in window and opens the
// start-up sign-in gate with the key.
std::expected<void, std::string> complete_sign_in(const framework::AppHandle& app, std::string binding_key,
                                                  std::optional<std::uint64_t> expected_restore_generation);

// The same completion without taking the gate, for a caller that already runs inside
// `with_current_account` for `binding_key` (the session's install hands over under its own gate;
// taking the transition lock again there would wait for itself).
std::expected<void, std::string> complete_sign_in_within_gate(
    const framework::AppHandle& app, const std::string& binding_key,
    std::optional<std::uint64_t> expected_restore_generation);

}  // namespace desktop_account
