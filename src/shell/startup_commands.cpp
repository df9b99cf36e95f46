#include "shell/startup_commands.hpp"

#include "base/result.hpp"
#include "ipc/command_table.hpp"
#include "local_service/server_state.hpp"
#include "server/teardown.hpp"
#include "shell/commands.hpp"
#include "shell/startup_supervisor.hpp"
#include "startup/app_runtime.hpp"
#include "startup/init_state.hpp"
#include "startup/startup_retry.hpp"
#include "startup/startup_state.hpp"

namespace startup {

namespace {

runtime::Task<ipc::Fallible<void>> retry_startup_body(ipc::AppHandle app) {
  const auto status = app.try_state<startup_status::Startup>();
  if (status == nullptr)
    co_return ipc::Fallible<void>(std::unexpect, std::string(startup_status::unavailable));
  RetryHooks hooks{
      .init_state_registered = [app] { return app.try_state<InitState>() != nullptr; },
      .close_workspace = [app] { return task_shutdown::close_workspace(app); },
      .restart = [app] { app.request_restart(); },
      .spawn_supervisor = [app] { spawn_startup_supervisor(app); },
  };
  auto answer = co_await retry_startup(*status, std::move(hooks));
  if (!answer) {
    // A restart was requested: the call stays unanswered until the process ends.
    co_await runtime::sleep(std::chrono::hours(24));
    co_return ipc::Fallible<void>(std::unexpect, std::string("Brevaro is restarting"));
  }
  co_return std::move(*answer);
}

runtime::Task<ipc::Fallible<ServerReadyData>> await_initialization_body(
    std::shared_ptr<server::ServerState> state, std::shared_ptr<InitState> init,
    ipc::Channel<InitStep> events) {
  co_return co_await await_initialization(std::move(state), std::move(init), std::move(events));
}

}  // namespace

runtime::Task<std::expected<ServerReadyData, std::string>> await_initialization(
    std::shared_ptr<server::ServerState> state, std::shared_ptr<InitState> init,
    ipc::Channel<InitStep> events) {
  auto subscription = init->subscribe();
  auto connection = state->readiness;
  auto send = [events](std::string text) {
    // A page that is gone drops the message; the command still answers.
    // Passed on as written, so the page reads each step's members in their declared order.
    events.raw().send_json(std::move(text));
  };
  auto forwarding = forward_init_steps(std::move(subscription), std::move(send));
  auto* rt = runtime::Runtime::current();
  auto forwarder = runtime::spawn(*rt, std::move(forwarding));
  auto outcome = co_await connection.wait();
  (void)co_await forwarder.join();
  if (!outcome || !*outcome)
    co_return std::expected<ServerReadyData, std::string>(std::unexpect,
                                                          std::string(server_status_failed_text));
  co_return std::move(**outcome);
}

void install_startup_status_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::get_startup_status>(
      [](ipc::AppHandle app) -> ipc::Fallible<startup_status::Status> {
        // Setup registers the status before the first event is handled; answer as for a poisoned
        // lock should a call come earlier.
        const auto status = app.try_state<startup_status::Startup>();
        if (!status)
          return base::fail(startup_status::unavailable);
        return status->snapshot();
      });
}

void install_startup_commands(ipc::CommandTable& table) {
  install_startup_status_commands(table);
  table.set_body<ipc::Cmd::await_initialization>(&await_initialization_body);
  table.set_body<ipc::Cmd::retry_startup>(&retry_startup_body);
}

}  // namespace startup
