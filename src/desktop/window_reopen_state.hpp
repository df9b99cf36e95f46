#pragma once
// A second launch of the application: the reopen brings the existing application window forward or,
// once start-up has finished and every application window was closed, opens the main window again
// (the sign-in window when no account is loaded).
//
// Attempts never overlap: a launch during an attempt, or during an account check that outlived its
// wait, does nothing. Window work runs on the main thread as posted jobs that take no lock with
// waiting; the account check, which may wait for the account state lock, runs on the blocking pool.
// Each of the three waits is bounded, and a job that starts after its waiter gave up does nothing.
// A failed attempt is logged and shown in an error dialog; nothing is retried.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace window_reopen {

// Each wait of an attempt (reveal, account check, restore) ends after this long.
inline constexpr std::chrono::seconds wait_limit{5};

inline constexpr std::string_view log_target = "verizorodar_uva";
inline constexpr std::string_view reopen_failed_text = "Could not reopen Brevaro from the desktop";
inline constexpr std::string_view dialog_title = "Brevaro Lyceo";
inline constexpr std::string_view dialog_button = "OK";

inline constexpr std::string_view not_scheduled_text = "Could not schedule Brevaro window restoration";
inline constexpr std::string_view interrupted_text = "Brevaro window restoration was interrupted";
inline constexpr std::string_view main_thread_busy_text =
    "Brevaro window restoration is still waiting for the main thread";
inline constexpr std::string_view still_checking_text =
    "Brevaro is still checking your workspace. Your saved data is unchanged; try opening it again shortly.";
inline constexpr std::string_view verification_interrupted_text =
    "Brevaro workspace verification was interrupted";

using BindingCheck = std::function<std::expected<std::optional<std::string>, std::string>()>;

struct Settings {
  std::chrono::steady_clock::duration wait = wait_limit;
  // Where the waits take their time; `runtime::default_time()` when empty.
  std::shared_ptr<runtime::TimeSource> time;
  // The account check; `desktop_account::current_binding` when empty.
  BindingCheck current_binding;
};

// Managed state, registered by the setup hook. The in-progress flag sits behind a pointer so the
// guard of an attempt (shared with its account check) can outlive the state's borrow.
struct Reopen {
  std::shared_ptr<std::atomic<bool>> in_progress = std::make_shared<std::atomic<bool>>(false);
  Settings settings;
};

// One attempt: success when a window was dealt with (or another attempt is running), else the text
// the user is shown.
runtime::Task<std::expected<void, std::string>> reopen(framework::AppHandle app);

// The task a second launch starts: the attempt, then on failure the warning and the error dialog
// (not awaited).
runtime::Task<void> reopen_task(framework::AppHandle app);

}  // namespace window_reopen
