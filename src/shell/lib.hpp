#pragma once
// The assembly of the desktop application, its setup hook and its run-event callback.
//
// `run` builds the application (typed events, the generated context on its own thread, the facilities
// in their order, the "mcp-app" scheme, the command dispatcher with the access check, the setup hook,
// the last two facilities), hands the calling thread to the event loop and answers the exit code when
// the loop has ended. `setup` runs once on the main thread before the first event: logging, the shared
// states in their order, the account and session start, the typed events, and the start-up supervisor.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "ipc/events.hpp"

namespace ipc {
class CommandTable;
}
namespace runtime {
class Runtime;
}

namespace context {
class ContextBuild;
}

namespace lib {

inline constexpr std::string_view log_dir_failed_text = "failed to resolve app log dir";
inline constexpr std::string_view preserves_sidecars_text =
    "Startup preserves sidecars owned by existing windows";

// The setup hook. `events` is the typed-event list the assembly registered.
std::expected<void, std::string> setup(framework::AppHandle& app, const ipc::EventList& events);

// Whose size and place the window-state facility keeps: every window but the voice orb, which its
// own placement puts on the main window's screen.
bool window_state_filter(const std::string& label);

// The single-instance facility's callback in the running instance: deep links among the arguments go
// to the deep-link facility, and a task reveals the existing window.
void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string working_dir);

// What a test puts in place of the process's own choices when it assembles the application.
struct AssemblyOptions {
  std::shared_ptr<framework::Backend> backend;  // none: the backend the environment names
  framework::EnvLookup env;                     // none: the process's environment
  bool reexec_on_restart = true;
  // The generated context, already being built (see run()); none: built here.
  std::shared_ptr<context::ContextBuild> context;
};

// The built application, not yet running, and the command table behind its dispatcher.
struct Assembly {
  framework::App app;
  std::shared_ptr<const ipc::CommandTable> commands;
};

// Assembles the application on `rt`, which must outlive it; answers the build's error text.
std::expected<Assembly, std::string> assemble(const std::shared_ptr<runtime::Runtime>& rt,
                                              AssemblyOptions options = {});

// Assembles and runs the application; answers the process's exit code. A first SIGINT or SIGTERM
// quits as the application's own quit does; a second ends the process at once.
int run();

}  // namespace lib
