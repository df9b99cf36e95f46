#pragma once
// The assembly of the desktop application, its setup hook and its run-event callback.
//
// `run` builds the application (typed events, the generated context on its own thread, the facilities
// in their order, the "mcp-app" scheme, the command dispatcher with the access check, the setup hook,
// the last two facilities), hands the calling thread to the event loop and answers the exit code when
// the loop has ended. `setup` runs once on the main thread before the first event: logging, the shared
// states in their order, the account and session start, the typed events, and the start-up supervisor.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "ipc/events.hpp"

namespace lib {

inline constexpr std::string_view log_dir_failed_text = "failed to resolve app log dir";
inline constexpr std::string_view preserves_sidecars_text =
    "Startup preserves sidecars owned by existing windows";

// The setup hook. `events` is the typed-event list the assembly registered.
std::expected<void, std::string> setup(framework::AppHandle& app, const ipc::EventList& events);

// The single-instance facility's callback in the running instance: deep links among the arguments go
// to the deep-link facility, and a task reveals the existing window.
void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string working_dir);

// Assembles and runs the application; answers the process's exit code.
int run();

}  // namespace lib
