#pragma once
// Revealing the application when the user launches it again: the shared state of the reopen logic and
// the reveal itself, which waits at most 5 s for the main thread. The reveal shows, unminimizes and
// focuses the first application window that exists ("main", the sign-in window, "loading"), or opens
// the sign-in window while initialisation is running; recreating a main window that is gone after
// initialisation comes with the window restore.

#include <chrono>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace window_reopen {

inline constexpr std::chrono::seconds main_thread_wait{5};
inline constexpr std::string_view reopen_failed_text = "Could not reopen Brevaro from the desktop";

struct Reopen {};

runtime::Task<void> reopen(framework::AppHandle app);

}  // namespace window_reopen
