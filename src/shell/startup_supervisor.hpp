#pragma once
// The guard around the start-up task: runs it as a task of its own and turns an error or a panic into
// the failed start-up phase, with the task's text or a fixed sentence for the user, and a retry flag
// that is set only while the local service's start has not begun in this process (no InitState).
// It never restarts the task itself.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace startup {

inline constexpr std::string_view startup_panic_text =
    "Brevaro could not finish starting. Your saved data is unchanged. Please restart the app.";

using StartupTaskFn = std::function<runtime::Task<std::expected<void, std::string>>(framework::AppHandle)>;

// Runs `task` (the start-up task when empty) and records its failure. After a failure it makes sure a
// window that can read the status and ask for a retry is on the screen.
runtime::Task<void> startup_supervisor(framework::AppHandle app, StartupTaskFn task = {});

// Starts the supervisor on the application's runtime and returns at once.
void spawn_startup_supervisor(const framework::AppHandle& app, StartupTaskFn task = {});

}  // namespace startup
