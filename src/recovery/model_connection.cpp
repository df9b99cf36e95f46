// The model-connection recovery's state rules, its guard and its confirmations.

#include "recovery/model_connection.hpp"

#include <utility>

#include "account/private_storage.hpp"
#include "base/result.hpp"
#include "recovery/lyceo_task_watch.hpp"
#include "recovery/service_replace.hpp"
#include "recovery/task_watch_claims.hpp"

namespace gateway_recovery {

namespace {

std::expected<base::Mutex<RecoveryFields>::Guard, std::string> lock_fields(const framework::AppHandle& app) {
  const auto recovery = app.try_state<Recovery>();
  if (recovery == nullptr)
    return base::fail(unavailable_code);
  auto held = recovery->fields.lock();
  if (!held)
    return base::fail(unavailable_code);
  return std::move(*held);
}

// The current ticket, taken and released at once.
std::expected<Ticket, std::string> take_ticket(const framework::AppHandle& app) {
  auto held = lock_fields(app);
  if (!held)
    return std::unexpected(std::move(held.error()));
  auto ticket = current_ticket(**held);
  if (!ticket)
    return base::fail(account_changed_code);
  return std::move(*ticket);
}

// Whether ServerState still holds the ticket's child: nothing, or the poisoned sentence.
std::expected<bool, std::string> server_holds(const framework::AppHandle& app,
                                              const server::Lifecycle& child) {
  const auto state = app.try_state<server::ServerState>();
  if (state == nullptr)
    return false;
  auto owned = state->owned->lock();
  if (!owned)
    return base::fail(unavailable_code);
  return **owned && server::same_child(***owned, child);
}

}  // namespace

bool is_final_code(std::string_view error) {
  return error == account_changed_code || error == service_changed_code;
}

void clear_expected_account(Recovery& recovery) {
  if (auto fields = recovery.fields.lock()) {
    (*fields)->expected.reset();
    ++(*fields)->generation;
  }
}

std::optional<Ticket> current_ticket(RecoveryFields& state) {
  if (!state.expected || !state.service)
    return std::nullopt;
  if (!state.authorized_account) {
    if (!state.spawn_binding || *state.spawn_binding != state.expected->binding_key)
      return std::nullopt;
    state.authorized_account = state.expected->account_id;
  }
  const OwnedServiceRecord& service = *state.service;
  return Ticket{.binding_key = state.expected->binding_key,
                .account_id = state.expected->account_id,
                .url = service.url,
                .password = service.password,
                .owner_binding = service.owner_binding,
                .spawn_value = service.spawn_value,
                .control = service.control,
                .lifecycle = service.lifecycle,
                .private_store = service.private_store,
                .gateway_ready = service.gateway_ready,
                .generation = state.generation};
}

std::expected<std::optional<Ticket>, std::string> notify_account_changed(RecoveryFields& state,
                                                                         const std::string& binding_key,
                                                                         const std::string& account_id) {
  const bool eligible = state.authorized_account
                            ? *state.authorized_account == account_id
                            : !state.service || (state.spawn_binding && *state.spawn_binding == binding_key);
  if (!eligible)
    return base::fail(account_changed_code);
  const ExpectedAccount offered{binding_key, account_id};
  if (state.expected && *state.expected == offered)
    return std::optional<Ticket>();
  ++state.generation;
  state.expected = offered;
  return current_ticket(state);
}

void record_owned_service(const framework::AppHandle& app, const std::string& url,
                          const base::Secret& password, const server::OwnedService& record,
                          const std::string& spawn_binding) {
  auto held = lock_fields(app);
  if (!held)
    return;
  // Every service this shell spawns is launched with the native gateway secret.
  (*held)->service = OwnedServiceRecord{.url = url,
                                        .password = password,
                                        .owner_binding = record.owner,
                                        .spawn_value = record.pid.value_or(0),
                                        .control = record.stop,
                                        .lifecycle = record.lifecycle,
                                        .private_store = std::nullopt,
                                        .gateway_ready = true};
  (*held)->spawn_binding = spawn_binding;
}

bool same_private_store(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b) {
  if (!a || !b)
    return !a && !b;
  return *a == *b;
}

std::expected<void, std::string> enter_model_connection(base::SteadyTime deadline,
                                                        const framework::AppHandle& app, const Ticket& ticket,
                                                        HeldGuards& held) {
  if (runtime::default_time()->steady_now() >= deadline)
    return base::fail(timed_out_code);
  auto fields = lock_fields(app);
  if (!fields)
    return std::unexpected(std::move(fields.error()));
  const RecoveryFields& state = **fields;
  if (state.generation != ticket.generation || !state.expected ||
      state.expected->binding_key != ticket.binding_key)
    return base::fail(account_changed_code);
  if constexpr (has_private_workspaces) {
    auto root = private_storage::root();
    if (!root)
      return std::unexpected(std::move(root.error()));
    if (!same_private_store(ticket.private_store, *root))
      return base::fail(account_changed_code);
  } else if (ticket.private_store) {
    return base::fail(account_changed_code);
  }
  const auto server_state = app.try_state<server::ServerState>();
  if (server_state == nullptr)
    return base::fail(service_changed_code);
  auto owned = server_state->owned->lock();
  if (!owned)
    return base::fail(unavailable_code);
  const std::optional<server::OwnedService>& record = **owned;
  if (!record || !ticket.lifecycle || !server::same_child(*record, ticket.lifecycle) ||
      server::owned_service_exited(*record))
    return base::fail(service_changed_code);
  if (!ticket.owner_binding)
    return base::fail(server::no_ownership_text);
  if (auto owned_by = server::require_owned_service(*record, *ticket.owner_binding); !owned_by)
    return owned_by;
  held.state.emplace(std::move(*fields));
  held.server.emplace(std::move(*owned));
  return {};
}

std::expected<void, std::string> confirm_service(const framework::AppHandle& app,
                                                 const std::string& binding_key,
                                                 const server::OwnedService& record,
                                                 const std::optional<std::filesystem::path>& store) {
  auto ticket = take_ticket(app);
  if (!ticket)
    return std::unexpected(std::move(ticket.error()));
  if (ticket->binding_key != binding_key || !record.lifecycle || ticket->lifecycle != record.lifecycle ||
      !same_private_store(ticket->private_store, store))
    return base::fail(account_changed_code);
  auto holds = server_holds(app, ticket->lifecycle);
  if (!holds)
    return std::unexpected(std::move(holds.error()));
  if (!*holds)
    return base::fail(service_changed_code);
  return {};
}

std::expected<void, std::string> confirm_service_for_account(
    const framework::AppHandle& app, const std::string& binding_key, const server::OwnedService& record,
    const std::optional<std::filesystem::path>& store) {
  auto transition = desktop_account::detail::transition_lock().lock();
  if (!transition)
    return base::fail(desktop_account::unavailable_text);
  {
    auto held = desktop_account::state();
    if (!held)
      return std::unexpected(std::move(held.error()));
    const auto& state = **held;
    if (desktop_account::binding_key(state) != binding_key || !state.synced || !state.signed_in)
      return base::fail(desktop_account::account_changed_text);
  }
  return confirm_service(app, binding_key, record, store);
}

std::expected<std::string, std::string> confirm_restart(const framework::AppHandle& app,
                                                        const std::string& binding_key,
                                                        const std::string& url, const base::Secret& password,
                                                        const std::optional<std::filesystem::path>& store) {
  auto ticket = take_ticket(app);
  if (!ticket)
    return std::unexpected(std::move(ticket.error()));
  if (ticket->binding_key != binding_key || ticket->url != url ||
      !ticket->password.equals(password.expose()) || !same_private_store(ticket->private_store, store))
    return base::fail(account_changed_code);
  auto holds = server_holds(app, ticket->lifecycle);
  if (!holds)
    return std::unexpected(std::move(holds.error()));
  if (!*holds)
    return base::fail(unavailable_code);
  return binding_key;
}

std::optional<server::OwnedService> owned_service_record(const framework::AppHandle& app) {
  const auto state = app.try_state<server::ServerState>();
  if (state == nullptr)
    return std::nullopt;
  auto owned = state->owned->lock();
  if (!owned)
    return std::nullopt;
  return **owned;
}

std::expected<std::pair<std::string, std::optional<std::filesystem::path>>, std::string> with_private_store(
    std::string text) {
  if constexpr (has_private_workspaces) {
    auto root = private_storage::root();
    if (!root)
      return std::unexpected(std::move(root.error()));
    return std::pair(std::move(text), std::optional<std::filesystem::path>(std::move(*root)));
  } else {
    return std::pair(std::move(text), std::optional<std::filesystem::path>());
  }
}

std::optional<StoredCredentials> stored_gateway_credentials(const desktop_account::NativeAccountState& held) {
  auto snapshot = desktop_account::credential_snapshot(held);
  if (!snapshot || !*snapshot)
    return std::nullopt;
  return StoredCredentials{desktop_account::binding_key(held), std::move(**snapshot)};
}

std::expected<HandOver, std::string> check_workspace_owner(const desktop_account::NativeAccountState& held,
                                                           const std::string& binding_key,
                                                           const std::string& account_id,
                                                           const std::optional<WorkspaceOwner>& owner) {
  if (desktop_account::binding_key(held) != binding_key)
    return base::fail(workspace_account_changed_text);
  if (owner && (owner->account_id != account_id || owner->binding_key != binding_key))
    return base::fail(workspace_other_sign_in_text);
  auto snapshot = desktop_account::credential_snapshot(held);
  if (!snapshot)
    return std::unexpected(std::move(snapshot.error()));
  if (!*snapshot)
    return base::fail(sign_in_first_text);
  return HandOver{account_id, std::move(**snapshot), binding_key};
}

std::expected<HandOver, std::string> check_workspace_under_account_state(
    const std::string& binding_key, const std::string& account_id,
    const std::optional<WorkspaceOwner>& owner) {
  auto held = desktop_account::state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  return check_workspace_owner(**held, binding_key, account_id, owner);
}

void register_model_connection(const framework::AppHandle& app) {
  auto store_of = [](const std::optional<service_recovery::AuthorizedStore>& store) {
    return store ? store->root : std::optional<std::filesystem::path>();
  };
  service_recovery::ModelConnectionConfirmations confirmations;
  confirmations.confirm_restart = [store_of](const framework::AppHandle& handle, const std::string& binding,
                                             const std::string& url, const base::Secret& password,
                                             const std::optional<service_recovery::AuthorizedStore>& store) {
    return confirm_restart(handle, binding, url, password, store_of(store));
  };
  confirmations.confirm_service_for_account =
      [store_of](const framework::AppHandle& handle, const std::string& binding,
                 const server::OwnedService& record,
                 const std::optional<service_recovery::AuthorizedStore>& store) {
        return confirm_service_for_account(handle, binding, record, store_of(store));
      };
  (void)app.manage(std::move(confirmations));
  (void)app.manage(service_recovery::EndpointHandOff{
      [](const framework::AppHandle& handle, const std::string& url, const base::Secret& password,
         const std::string& binding, bool /*flag*/, const server::OwnedService& record) {
        record_owned_service(handle, url, password, record, binding);
        gateway_recovery_lyceo::spawn_watch(handle, url, password, binding, record);
      }});
  (void)app.manage_with<TaskWatchClaims>();
}

}  // namespace gateway_recovery
