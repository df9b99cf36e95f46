// The retire, restart, account-confirmation and hand-off steps of the local-service recovery.

#include "recovery/service_replace.hpp"

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "net/url.hpp"
#include "server/connection.hpp"
#include "server/sidecar.hpp"

namespace service_recovery {

std::expected<void, std::string> check_private_store(const AttemptContext& context) {
  if (context.store)
    return base::fail(store_unavailable_text);
  return {};
}

std::expected<server::OwnedService, std::string> retire_service(const framework::AppHandle& app,
                                                                const AttemptContext& context,
                                                                RecoveryRecord& record) {
  if (auto store = check_private_store(context); !store)
    return std::unexpected(std::move(store.error()));
  const auto server_state = app.try_state<server::ServerState>();
  if (server_state == nullptr)
    return base::fail(no_longer_owned_text);
  server::OwnedService retired;
  {
    auto owned = server_state->owned->lock();
    if (!owned)
      return base::fail(cannot_inspect_process_text);
    if (!**owned)
      return base::fail(no_longer_owned_text);
    retired = ***owned;
  }
  // Announced and asked to stop without the ServerState lock: the stop goes to the child's
  // lifecycle task, which takes the lifecycle lock.
  emit_transition(record, app, "restarting", std::nullopt);
  server::release_owned_process(retired);
  return retired;
}

std::expected<server::OwnedService, std::string> restart_service(const framework::AppHandle& app,
                                                                 const RestartRequest& request,
                                                                 RecoveryRecord& record) {
  if (auto store = check_private_store(request.context); !store)
    return std::unexpected(std::move(store.error()));
  const auto server_state = app.try_state<server::ServerState>();
  if (server_state == nullptr)
    return base::fail(process_changed_text);
  auto still_retired = [&](const std::optional<server::OwnedService>& held) {
    return held && server::same_child(*held, request.retired.lifecycle) &&
           server::owned_service_exited(*held);
  };
  {
    auto owned = server_state->owned->lock();
    if (!owned)
      return base::fail(cannot_inspect_process_text);
    if (!still_retired(**owned))
      return base::fail(process_changed_text);
  }
  // The spawn starts the child's readers and lifecycle task and must not run under the ServerState
  // lock; the gates the caller holds keep every other writer of the record out meanwhile, and the
  // record is checked again before it is replaced.
  const std::string& binding = request.context.binding;
  auto spawned = cli::spawn_sidecar(app, server::local_host, request.port, request.password.expose(),
                                    std::nullopt, binding);
  if (!spawned)
    return std::unexpected(std::move(spawned.error()));
  server::OwnedService replacement{binding, spawned->record.pid, spawned->record.stop,
                                   spawned->record.lifecycle};
  {
    auto owned = server_state->owned->lock();
    if (!owned || !still_retired(**owned)) {
      (void)server::request_child_kill(replacement);
      return base::fail(owned ? process_changed_text : cannot_inspect_process_text);
    }
    **owned = replacement;
  }
  record.owner_binding = binding;
  record.authorized_binding = binding;
  record.authorized_store = request.context.store;
  return replacement;
}

std::expected<std::string, std::string> confirm_attempt_account(const framework::AppHandle& app,
                                                                const std::string& url,
                                                                const base::Secret& password,
                                                                const std::optional<AuthorizedStore>& store) {
  auto binding = desktop_account::current_binding();
  if (!binding)
    return std::unexpected(std::move(binding.error()));
  if (!*binding)
    return base::fail(account_changed_code);
  auto transition = desktop_account::detail::transition_lock().lock();
  if (!transition)
    return base::fail(account_store_unavailable_text);
  {
    auto held = desktop_account::state();
    if (!held)
      return std::unexpected(std::move(held.error()));
    const auto& state = **held;
    if (!state.synced || !state.signed_in || desktop_account::binding_key(state) != **binding)
      return base::fail(desktop_account::account_changed_text);
  }
  const auto confirmations = app.try_state<ModelConnectionConfirmations>();
  if (confirmations == nullptr || !confirmations->confirm_restart)
    return base::fail(account_changed_code);
  return confirmations->confirm_restart(app, **binding, url, password, store);
}

void hand_off_endpoint(const framework::AppHandle& app, const std::string& url, const base::Secret& password,
                       const std::string& binding, bool flag) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->scheme() != "http" || parsed->host() != server::local_host || !parsed->port())
    return;
  const auto server_state = app.try_state<server::ServerState>();
  if (server_state == nullptr)
    return;
  std::optional<server::OwnedService> record;
  {
    auto owned = server_state->owned->lock();
    if (!owned)
      return;
    record = **owned;
  }
  if (!record || !record->owner || *record->owner != binding)
    return;
  const auto hand_off = app.try_state<EndpointHandOff>();
  if (hand_off == nullptr || !hand_off->start)
    return;
  hand_off->start(app, url, password, binding, flag, *record);
}

}  // namespace service_recovery
