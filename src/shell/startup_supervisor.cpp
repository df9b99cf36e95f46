#include "shell/startup_supervisor.hpp"

#include <utility>

#include "framework/main_thread_task.hpp"
#include "logging/logging.hpp"
#include "shell/sign_in_windows.hpp"
#include "shell/startup_task.hpp"
#include "startup/app_runtime.hpp"
#include "startup/init_state.hpp"
#include "startup/startup_state.hpp"

namespace startup {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva";

// Only the sign-in window may read the start-up status and ask for a retry: a failed start-up opens
// it (or brings it forward) so the failure can be seen, whatever else it left on the screen.
runtime::Task<void> make_failure_visible(framework::AppHandle app) {
  auto job = [app]() -> std::expected<void, std::string> {
    return desktop_account::open_sign_in_window(app);
  };
  auto shown = co_await framework::on_main_thread(app, std::move(job));
  if (shown && !*shown)
    LOG_ERROR_WITH(kTarget, logging::fields("error", shown->error()), "Startup failure could not be shown");
}

}  // namespace

runtime::Task<void> startup_supervisor(framework::AppHandle app, StartupTaskFn task) {
  if (!task)
    task = &startup_task::startup_task;
  auto started = task(app);
  auto handle = runtime::spawn(runtime_of(app), std::move(started));
  auto joined = co_await handle.join();
  std::string failure;
  if (joined) {
    if (*joined)
      co_return;
    failure = std::move(joined->error());
  } else {
    LOG_ERROR_WITH(kTarget, logging::fields("error", joined.error().message), "Brevaro startup task failed");
    failure = std::string(startup_panic_text);
  }
  // A failure after the local service's start began cannot be retried in this process.
  const bool can_retry = app.try_state<InitState>() == nullptr;
  // Held while it is written: a quit may clear the application's states at the same time.
  if (auto status = app.try_state<startup_status::Startup>())
    status->fail(std::move(failure), can_retry);
  co_await make_failure_visible(app);
}

void spawn_startup_supervisor(const framework::AppHandle& app, StartupTaskFn task) {
  auto supervisor = startup_supervisor(app, std::move(task));
  (void)runtime::spawn(runtime_of(app), std::move(supervisor));
}

}  // namespace startup
