// Enabling the local-service recovery, and its commands.

#include "recovery/service_enable.hpp"

#include <optional>
#include <utility>

#include "account/account_state.hpp"
#include "account/private_storage.hpp"
#include "base/result.hpp"
#include "ipc/command_table.hpp"
#include "logging/logging.hpp"
#include "recovery/commands.hpp"
#include "recovery/service_replace.hpp"
#include "recovery/service_watcher.hpp"
#include "server/connection.hpp"
#include "server/shutdown_gate.hpp"
#include "startup/app_runtime.hpp"

namespace service_recovery {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::service_recovery";

std::expected<base::Mutex<RecoveryRecord>::Guard, std::string> lock_record(const framework::AppHandle& app) {
  const auto recovery = app.try_state<Recovery>();
  if (recovery == nullptr)
    return base::fail(unavailable_text);
  auto held = recovery->state.lock();
  if (!held)
    return base::fail(unavailable_text);
  return std::move(*held);
}

// A copy of ServerState's record, taken and released at once: nothing when ServerState is not
// registered yet or holds no record.
std::expected<std::optional<server::OwnedService>, std::string> owned_record(
    const framework::AppHandle& app) {
  const auto server_state = app.try_state<server::ServerState>();
  if (server_state == nullptr)
    return std::optional<server::OwnedService>();
  auto owned = server_state->owned->lock();
  if (!owned)
    return base::fail(server::ownership_unavailable_text);
  return **owned;
}

void start_watcher(const framework::AppHandle& app, const std::string& url, const base::Secret& password) {
  runtime::spawn(startup::runtime_of(app), supervise(app, url, password));
}

}  // namespace

std::expected<void, std::string> require_local_chat_window(const framework::Webview& webview) {
  auto window = webview.window_label();
  if (!window || !private_storage::is_application_window(webview.label(), *window))
    return base::fail(local_chat_only_text);
  return {};
}

std::expected<void, std::string> ownership_error(RecoveryRecord& record, const std::string& binding) {
  if ((record.owner_binding && *record.owner_binding != binding) ||
      (record.authorized_binding && *record.authorized_binding != binding))
    return base::fail(another_sign_in_text);
  record.owner_binding = binding;
  return {};
}

bool is_first_enable(RecoveryRecord& record) {
  if (record.started)
    return false;
  record.started = true;
  if (record.notice.phase != "stopped")
    record.active = true;
  return true;
}

void enable(const framework::AppHandle& app, const std::string& url, const base::Secret& password,
            const std::string& binding_key, bool flag) {
  hand_off_endpoint(app, url, password, binding_key, flag);
  std::optional<std::string> error;
  bool conflict = false;
  bool first = false;
  {
    auto held = lock_record(app);
    if (!held) {
      LOG_WARN_WITH(kTarget, logging::fields("error", held.error()),
                    "Local service ownership could not be bound");
      return;
    }
    RecoveryRecord& record = **held;
    auto owned = owned_record(app);
    if (!owned)
      error = owned.error();
    else if (!*owned)
      error = std::string(server::ownership_unavailable_text);
    else if (!(*owned)->owner)
      error = std::string(server::no_ownership_text);
    else if (auto bound = ownership_error(record, *(*owned)->owner); !bound) {
      error = bound.error();
      conflict = true;
      record.active = false;
      emit_transition(record, app, "blocked", bound.error());
    }
    // The watcher starts even when the ownership could not be bound: it is started once per process,
    // and a later account enable and retry must find something that probes. It acts only once the
    // bindings agree.
    first = is_first_enable(record);
    if (conflict)
      record.active = false;
  }
  if (error)
    LOG_WARN_WITH(kTarget, logging::fields("error", *error), "Local service ownership could not be bound");
  if (first)
    start_watcher(app, url, password);
}

std::expected<void, std::string> enable_for_account(const framework::AppHandle& app,
                                                    const std::string& binding_key) {
  auto held = lock_record(app);
  if (!held)
    return std::unexpected(std::move(held.error()));
  RecoveryRecord& record = **held;

  // This platform opens no private workspace, so the account context never carries a store.
  auto gate =
      desktop_account::with_current_account(binding_key, [] { return std::expected<void, std::string>(); });
  if (!gate)
    return std::unexpected(std::move(gate.error()));
  const std::optional<AuthorizedStore> context_store;

  auto owned = owned_record(app);
  if (!owned)
    return std::unexpected(std::move(owned.error()));

  auto succeeded = [&]() -> std::expected<void, std::string> {
    LOG_INFO(kTarget, "Verified account enabled local service recovery");
    return {};
  };
  auto adopt = [&] {
    record.authorized_binding = binding_key;
    record.authorized_store = context_store;
  };

  if (!*owned) {
    if (!record.authorized_binding && (!record.owner_binding || *record.owner_binding == binding_key)) {
      adopt();
      return succeeded();
    }
    if (record.authorized_binding == binding_key)
      return succeeded();
    return base::fail(another_sign_in_text);
  }
  const server::OwnedService& service = **owned;
  if (!service.owner)
    return base::fail(server::no_ownership_text);
  const std::string& owner = *service.owner;
  if (auto bound = ownership_error(record, owner); !bound)
    return bound;
  if (binding_key == owner) {
    if (!record.authorized_binding) {
      adopt();
      return succeeded();
    }
    if (*record.authorized_binding == binding_key)
      return succeeded();
    return base::fail(another_sign_in_text);
  }
  // Another sign-in spawned the service: it must have enabled recovery itself, and the model-connection
  // recovery must vouch that the service may serve this account too.
  if (!record.authorized_binding || !record.owner_binding ||
      *record.authorized_binding != *record.owner_binding)
    return base::fail(not_authorized_text);
  if (record.authorized_store.has_value() != context_store.has_value() ||
      (record.authorized_store && context_store && record.authorized_store->root != context_store->root))
    return base::fail(store_unavailable_text);
  const auto confirmations = app.try_state<ModelConnectionConfirmations>();
  if (confirmations == nullptr || !confirmations->confirm_service_for_account)
    return base::fail(account_changed_code);
  if (auto confirmed = confirmations->confirm_service_for_account(app, binding_key, service, context_store);
      !confirmed)
    return confirmed;
  return succeeded();
}

std::expected<RecoveryNotice, std::string> status(const framework::AppHandle& app) {
  auto held = lock_record(app);
  if (!held)
    return std::unexpected(std::move(held.error()));
  return (*held)->notice;
}

std::expected<RecoveryNotice, std::string> stop(const framework::AppHandle& app) {
  auto held = lock_record(app);
  if (!held)
    return std::unexpected(std::move(held.error()));
  RecoveryRecord& record = **held;
  record.generation += 1;
  record.active = false;
  emit_transition(record, app, "stopped", std::nullopt);
  return record.notice;
}

std::expected<RecoveryNotice, std::string> retry(const framework::AppHandle& app) {
  // A page's call can still be answered while the exit clears the application's states.
  const auto shutdown = app.try_state<task_shutdown::Shutdown>();
  if (shutdown == nullptr)
    return base::fail(preparing_to_quit_text);
  auto quitting = shutdown->state.lock();
  if (!quitting)
    return base::fail(task_shutdown::cannot_inspect_text);
  if ((*quitting)->phase != task_shutdown::ShutdownPhase::Idle)
    return base::fail(preparing_to_quit_text);
  auto held = lock_record(app);
  if (!held)
    return std::unexpected(std::move(held.error()));
  RecoveryRecord& record = **held;
  if (!record.owner_binding || !record.authorized_binding ||
      *record.owner_binding != *record.authorized_binding)
    return base::fail(verify_sign_in_text);
  if (record.notice.phase != "stopped" && record.notice.phase != "blocked")
    return record.notice;
  record.generation += 1;
  record.active = true;
  record.healthy_since.reset();
  record.last_observation.reset();
  record.failures = 0;
  record.attempts = 0;
  emit_transition(record, app, "checking", std::nullopt);
  return record.notice;
}

void register_arming(const framework::AppHandle& app) {
  app.manage(server::RecoveryArming{
      [](const framework::AppHandle& handle, const std::string& url, const base::Secret& password,
         const std::string& binding_key) { enable(handle, url, password, binding_key, false); }});
}

void install_service_recovery_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::service_recovery_status>(
      [](ipc::AppHandle app, ipc::Webview webview) -> ipc::Fallible<RecoveryNotice> {
        if (auto allowed = require_local_chat_window(webview); !allowed)
          return std::unexpected(std::move(allowed.error()));
        return status(app);
      });
  table.set_body<ipc::Cmd::service_recovery_stop>(
      [](ipc::AppHandle app, ipc::Webview webview) -> ipc::Fallible<RecoveryNotice> {
        if (auto allowed = require_local_chat_window(webview); !allowed)
          return std::unexpected(std::move(allowed.error()));
        return stop(app);
      });
  table.set_body<ipc::Cmd::service_recovery_retry>(
      [](ipc::AppHandle app, ipc::Webview webview) -> ipc::Fallible<RecoveryNotice> {
        if (auto allowed = require_local_chat_window(webview); !allowed)
          return std::unexpected(std::move(allowed.error()));
        return retry(app);
      });
}

}  // namespace service_recovery
