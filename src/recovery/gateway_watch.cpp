// The account hand-over, the native gateway synchronisation and the gateway watch.

#include "recovery/gateway_watch.hpp"

#include <optional>
#include <utility>

#include "account/private_storage.hpp"
#include "base/result.hpp"
#include "logging/logging.hpp"
#include "recovery/account_task_watch.hpp"
#include "recovery/gateway_auth.hpp"
#include "recovery/watch_support.hpp"
#include "startup/app_runtime.hpp"

namespace gateway_recovery {

std::expected<HandOver, std::string> hand_account_to_workbench(
    const device_authority::VerifiedAccount& verified, const std::string& binding_key,
    const framework::AppHandle& app) {
  if (!device_authority::confirm_verified_account(app, verified))
    return base::fail(verified_account_changed_text);
  auto owner = private_storage::owner_for_handoff();
  if (!owner)
    return std::unexpected(std::move(owner.error()));
  std::optional<WorkspaceOwner> workspace;
  if (*owner)
    workspace = WorkspaceOwner{(*owner)->account, (*owner)->binding};
  auto record = check_workspace_under_account_state(binding_key, verified.account_id, workspace);
  if (!record)
    return record;
  if (auto synced = synchronize_native_gateway(app, binding_key, verified.account_id); !synced)
    return std::unexpected(std::move(synced.error()));
  LOG_INFO("verizorodar_uva::desktop_account", "Verified native account handed to application workbench");
  return record;
}

std::expected<void, std::string> synchronize_native_gateway(const framework::AppHandle& app,
                                                            const std::string& binding_key,
                                                            const std::string& account_id) {
  std::optional<Ticket> ticket;
  {
    const auto recovery = app.try_state<Recovery>();
    if (recovery == nullptr)
      return base::fail(unavailable_code);
    auto held = recovery->fields.lock();
    if (!held)
      return base::fail(unavailable_code);
    auto changed = notify_account_changed(**held, binding_key, account_id);
    if (!changed)
      return std::unexpected(std::move(changed.error()));
    ticket = std::move(*changed);
  }
  if (!ticket)
    return {};
  gateway_recovery_account::spawn_watch(app, *ticket);
  LOG_INFO_WITH("verizorodar_uva::gateway_recovery",
                logging::fields("generation", std::to_string(ticket->generation)),
                "Native gateway synchronization bound to verified account and owned service");
  (void)runtime::spawn(startup::runtime_of(app), watch(app, std::move(*ticket)));
  return {};
}

runtime::Task<void> watch(framework::AppHandle app, Ticket ticket) {
  auto time = runtime::default_time();
  for (bool first = true;; first = false) {
    if (!first)
      co_await time->sleep(watch_pause);
    // Both checks wait for locks that a delivery holds across its request: off the worker threads.
    auto check = [app, ticket]() -> std::expected<void, std::string> {
      {
        const auto recovery = app.try_state<Recovery>();
        if (recovery == nullptr)
          return base::fail(unavailable_code);
        auto held = recovery->fields.lock();
        if (!held)
          return base::fail(unavailable_code);
        const RecoveryFields& state = **held;
        if (state.generation != ticket.generation || !state.expected ||
            state.expected->binding_key != ticket.binding_key)
          return base::fail(account_changed_code);
      }
      const auto deadline = runtime::default_time()->steady_now() + watch_check_limit;
      return gated(app, ticket.binding_key, [&]() -> std::expected<void, std::string> {
        return with_model_connection(deadline, app, ticket,
                                     [] { return std::expected<void, std::string>(); });
      });
    };
    auto outcome = co_await on_blocking_pool(std::move(check));
    if (shutdown_finished(app))
      co_return;
    if (outcome) {
      auto query = [app, ticket] {
        return query_gateway_status(app, ticket, false,
                                    runtime::default_time()->steady_now() + watch_query_limit);
      };
      (void)co_await on_blocking_pool(std::move(query));
      continue;
    }
    if (is_final_code(outcome.error()))
      co_return;
  }
}

}  // namespace gateway_recovery
