#pragma once
// Another start-up attempt, asked for by the front end after a failed start or a failed workspace
// teardown. Start-up runs again only when it failed before the local service's start began in this
// process (no `InitState` yet); a failed teardown is repeated and the application restarted.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "startup/startup_state.hpp"

namespace startup {

inline constexpr std::string_view restart_to_finish = "Restart Brevaro to finish restoring your workspace";

// What the retry reaches outside the start-up status.
struct RetryHooks {
  std::function<bool()> init_state_registered;
  // The workspace teardown; it records its own failure with `fail_close`.
  std::function<runtime::Task<std::expected<void, std::string>>()> close_workspace;
  // Asks the framework to restart the application.
  std::function<void()> restart;
  // Starts a new start-up supervisor.
  std::function<void()> spawn_supervisor;
};

// Success, an error text, or nullopt when a restart was requested and the command gives no answer.
runtime::Task<std::optional<std::expected<void, std::string>>> retry_startup(startup_status::Startup& status,
                                                                             RetryHooks hooks);

}  // namespace startup
