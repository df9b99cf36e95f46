// The account-side task-confirmation watch.

#include "recovery/account_task_watch.hpp"

#include <utility>
#include <vector>

#include "account/private_storage.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"
#include "recovery/task_watch_claims.hpp"
#include "recovery/watch_support.hpp"
#include "server/sidecar.hpp"
#include "startup/app_runtime.hpp"

namespace gateway_recovery_account {

namespace {

using device_authority::VerificationFailure;
using gateway_recovery::Ticket;
using task_confirmation::Binding;
using task_confirmation::TaskDelivery;
using task_confirmation::TaskPending;

bool same_binding(const Binding& a, const Binding& b) {
  return a.startup == b.startup && a.epoch == b.epoch && a.revision == b.revision;
}

runtime::Task<Outcome> verify_until_settled(std::shared_ptr<device_authority::DesktopAccountClient> client,
                                            std::shared_ptr<runtime::TimeSource> time) {
  for (;;) {
    auto verified = co_await device_authority::verify_with_clock_retry(client);
    if (verified || verified.error() != VerificationFailure::Busy)
      co_return verified;
    co_await time->sleep(busy_pause);
  }
}

std::expected<void, std::string> send(const lib::LocalTaskClient& client, const TaskDelivery& delivery) {
  // The reply's "updated" is not examined: an answer the service no longer wanted still went out.
  auto sent = lib::local_task_deliver(client, delivery);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace

void spawn_watch(const framework::AppHandle& app, const Ticket& ticket) {
  if (!ticket.gateway_ready)
    return;
  (void)runtime::spawn(startup::runtime_of(app), watch(app, ticket));
}

std::expected<void, std::string> bind_native_task(const lib::LocalTaskClient& client,
                                                  const Binding& binding) {
  auto updated = lib::local_task_bind(client, binding);
  if (!updated)
    return std::unexpected(std::move(updated.error()));
  if (!*updated)
    return base::fail(binding_retired_text);
  return {};
}

runtime::Task<Outcome> verify_account_with_retry(
    std::shared_ptr<device_authority::DesktopAccountClient> client,
    std::shared_ptr<runtime::TimeSource> time) {
  auto settled = verify_until_settled(client, time);
  auto outcome = co_await runtime::timeout(*time, verification_limit, std::move(settled));
  if (!outcome)
    co_return Outcome(std::unexpect, VerificationFailure::TimedOut);
  co_return std::move(*outcome);
}

std::expected<void, std::string> verify_native_task(const framework::AppHandle& app, const Outcome& outcome,
                                                    const TaskPending& pending,
                                                    const lib::LocalTaskClient& client,
                                                    const Binding& binding, const Ticket& ticket,
                                                    base::SteadyTime deadline) {
  using R = std::expected<void, std::string>;
  TaskDelivery answer{.startup = binding.startup,
                      .epoch = binding.epoch,
                      .revision = binding.revision,
                      .id = pending.id,
                      .fingerprint = pending.fingerprint,
                      .operation = pending.operation};
  if (!outcome) {
    answer.error = outcome.error() == VerificationFailure::Rejected ? "rejected" : "retry";
    return gateway_recovery::gated(app, ticket.binding_key, [&]() -> R {
      return gateway_recovery::with_model_connection(deadline, app, ticket,
                                                     [&] { return send(client, answer); });
    });
  }
  const device_authority::VerifiedAccount& verified = *outcome;
  if (verified.account_id != ticket.account_id)
    return base::fail(account_changed_text);
  return gateway_recovery::gated(app, ticket.binding_key, [&]() -> R {
    // The account's side first, under the account gate alone: the guard's locks rank after the
    // desktop-account client and the account state, so neither may be taken inside it.
    if (!device_authority::confirm_verified_account(app, verified))
      return base::fail(verification_expired_text);
    auto owner = private_storage::owner_for_handoff();
    if (!owner)
      return std::unexpected(std::move(owner.error()));
    std::optional<gateway_recovery::WorkspaceOwner> workspace;
    if (*owner)
      workspace = gateway_recovery::WorkspaceOwner{(*owner)->account, (*owner)->binding};
    auto record = gateway_recovery::check_workspace_under_account_state(ticket.binding_key,
                                                                        verified.account_id, workspace);
    if (!record)
      return std::unexpected(std::move(record.error()));
    auto token = desktop_account::read_gateway_token(app);
    if (!token)
      answer.error = "retry";
    else if (base::sha256_hex(token->expose()) != pending.fingerprint)
      answer.error = "rejected";
    else
      answer.account = verified.account_id;
    return gateway_recovery::with_model_connection(deadline, app, ticket, [&]() -> R {
      // Any reset of the client since the confirmation moved its published generation.
      if (!verified.client || verified.client->published_generation() != verified.generation)
        return base::fail(verification_expired_text);
      return send(client, answer);
    });
  });
}

runtime::Task<std::expected<void, std::string>> run_pass(framework::AppHandle app, Ticket ticket,
                                                         lib::LocalTaskClient client) {
  using R = std::expected<void, std::string>;
  auto fetch = [client] { return lib::local_task_confirmation(client); };
  auto status = co_await gateway_recovery::on_blocking_pool(std::move(fetch));
  if (!status)
    co_return R(std::unexpect, std::move(status.error()));
  if (status->pending.size() > max_task_batch)
    co_return R(std::unexpect, std::string(oversized_batch_text));

  const Binding desired{
      .startup = status->startup, .epoch = ticket.generation, .revision = ticket.binding_key};
  if (!status->binding || !same_binding(*status->binding, desired)) {
    // Pending operations are answered only in a later pass, once the service holds this binding.
    auto bind = [app, ticket, client, desired]() -> R {
      const auto deadline = runtime::default_time()->steady_now() + step_limit;
      return gateway_recovery::gated(app, ticket.binding_key, [&]() -> R {
        return gateway_recovery::with_model_connection(deadline, app, ticket,
                                                       [&] { return bind_native_task(client, desired); });
      });
    };
    co_return co_await gateway_recovery::on_blocking_pool(std::move(bind));
  }
  if (status->pending.empty())
    co_return R();

  auto authority = device_authority::registered_client(app);
  if (!authority)
    co_return R(std::unexpect, std::string(authority_unavailable_text));
  auto verified = verify_account_with_retry(authority, runtime::default_time());
  const Outcome outcome = co_await std::move(verified);
  for (const TaskPending& pending : status->pending) {
    auto answer = [app, outcome, pending, client, desired, ticket] {
      return verify_native_task(app, outcome, pending, client, desired, ticket,
                                runtime::default_time()->steady_now() + step_limit);
    };
    auto answered = co_await gateway_recovery::on_blocking_pool(std::move(answer));
    if (!answered)
      co_return answered;
  }
  co_return R();
}

runtime::Task<void> watch(framework::AppHandle app, Ticket ticket) {
  auto build = [url = ticket.url, password = ticket.password] {
    return lib::local_task_client(url, password, base::Secret(cli::native_task_secret()));
  };
  auto built = co_await runtime::spawn_blocking(std::move(build));
  if (!built || !*built)
    co_return;
  const lib::LocalTaskClient client = std::move(**built);
  gateway_recovery::TaskWatchClaim claim(app.try_state<gateway_recovery::TaskWatchClaims>(),
                                         ticket.lifecycle);
  auto time = runtime::default_time();

  for (bool first = true;; first = false) {
    if (!first)
      co_await time->sleep(pass_pause);
    if (gateway_recovery::shutdown_finished(app))
      co_return;
    auto check = [app, ticket]() -> std::expected<void, std::string> {
      const auto deadline = runtime::default_time()->steady_now() + check_limit;
      return gateway_recovery::gated(app, ticket.binding_key, [&]() -> std::expected<void, std::string> {
        return gateway_recovery::with_model_connection(deadline, app, ticket,
                                                       [] { return std::expected<void, std::string>(); });
      });
    };
    auto checked = co_await gateway_recovery::on_blocking_pool(std::move(check));
    if (!checked) {
      if (gateway_recovery::is_final_code(checked.error()))
        co_return;
      continue;
    }
    if (!claim.acquire())
      continue;
    auto pass = run_pass(app, ticket, client);
    (void)co_await std::move(pass);
  }
}

}  // namespace gateway_recovery_account
