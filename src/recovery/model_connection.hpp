#pragma once
// The model-connection recovery: the account and the owned local service the model connection
// belongs to, the recovery ticket every step carries, the MODEL_CONNECTION_ codes, and the guard
// through which every step that talks to the owned service on an account's behalf must pass.
//
// The guard has two forms. The full form checks, in this order and before anything else, the
// ticket's deadline, the recovery state (same generation, same expected binding), the private store,
// and ServerState (same child, still running, owned by the ticket's binding); the step then runs with
// the recovery's state mutex and the ServerState lock held. The service-only form looks at ServerState
// alone (the Lyceo-side steps, which have no ticket).
//
// Callers run either form inside the account gate, itself inside the shutdown gate. Nothing that
// holds an account lock may take the guard's locks, and a guarded step takes no account lock: what a
// step needs of the account (its verification, its credentials) is read before the guard is entered,
// inside the same account gate, whose transition lock keeps the account from changing meanwhile.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "account/account_state.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"
#include "local_service/server_state.hpp"
#include "recovery/recovery_states.hpp"
#include "runtime/time_source.hpp"
#include "server/shutdown_gate.hpp"

namespace gateway_recovery {

inline constexpr std::string_view account_changed_code = "MODEL_CONNECTION_ACCOUNT_CHANGED";
inline constexpr std::string_view service_changed_code = "MODEL_CONNECTION_SERVICE_CHANGED";
inline constexpr std::string_view unavailable_code = "MODEL_CONNECTION_UNAVAILABLE";
inline constexpr std::string_view timed_out_code = "MODEL_CONNECTION_TIMED_OUT";
inline constexpr std::string_view busy_code = "MODEL_CONNECTION_BUSY";
inline constexpr std::string_view restart_required_code = "MODEL_CONNECTION_RESTART_REQUIRED";
inline constexpr std::string_view refresh_failed_code = "MODEL_CONNECTION_REFRESH_FAILED";
inline constexpr std::string_view paused_code = "MODEL_CONNECTION_PAUSED";
inline constexpr std::string_view code_prefix = "MODEL_CONNECTION_";

inline constexpr std::string_view workspace_account_changed_text =
    "The account changed while opening the workspace. Try again.";
inline constexpr std::string_view workspace_other_sign_in_text =
    "The open workspace belongs to a different sign-in.";
inline constexpr std::string_view sign_in_first_text = "Sign in before opening the workspace.";

// This platform opens no private workspace: a ticket never carries a private store, and a step that
// is handed one refuses it as another account's.
inline constexpr bool has_private_workspaces = false;

// Whether a watch ends on this code: only a changed account or a changed service are final.
bool is_final_code(std::string_view error);

// A copy of the recovery state for one account and one owned service, taken under the state mutex
// and carried by every step so that no step holds the mutex while it waits.
struct Ticket {
  std::string binding_key;
  std::string account_id;
  std::string url;
  base::Secret password;
  std::optional<std::string> owner_binding;
  std::uint64_t spawn_value = 0;
  runtime::Sender<server::Unit> control;
  server::Lifecycle lifecycle;
  std::optional<std::filesystem::path> private_store;
  bool gateway_ready = false;
  std::uint64_t generation = 0;
};

// Rule 2 (the caller holds the state mutex): the ticket for the expected account and the recorded
// service. The first ticket taken while no account is authorised requires the service to have been
// spawned under the expected binding, and authorises that account.
std::optional<Ticket> current_ticket(RecoveryFields& state);

// Rule 1 (the caller holds the state mutex): `account_id` under `binding_key` becomes the expected
// account. Refused with the account-changed code when the service is authorised for another account
// or was spawned under another binding. The same account again changes nothing and gives no ticket;
// otherwise the generation moves and rule 2 gives the answer.
std::expected<std::optional<Ticket>, std::string> notify_account_changed(RecoveryFields& state,
                                                                         const std::string& binding_key,
                                                                         const std::string& account_id);

// Rule 3 is `clear_expected_account` (recovery_states.hpp).

// Records the owned service the recovery follows, with the sign-in that spawned it (replacing any
// earlier record). A broken state mutex records nothing.
void record_owned_service(const framework::AppHandle& app, const std::string& url,
                          const base::Secret& password, const server::OwnedService& record,
                          const std::string& spawn_binding);

// Two optional private stores agree when both are absent, or both present and equal as paths.
bool same_private_store(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b);

// The guard's checks up to the point where the step would run; the caller holds nothing. Success
// leaves the two guards in `held` so the step runs under them.
struct HeldGuards {
  std::optional<base::Mutex<RecoveryFields>::Guard> state;
  std::optional<base::Mutex<std::optional<server::OwnedService>>::Guard> server;
};
std::expected<void, std::string> enter_model_connection(base::SteadyTime deadline,
                                                        const framework::AppHandle& app, const Ticket& ticket,
                                                        HeldGuards& held);

// The full guard: `op` (answering std::expected<T, std::string>) runs while the ticket is still
// current, with the recovery's state mutex and the ServerState lock held; they are released in the
// reverse order. The deadline is read on the default time source.
template <class F>
auto with_model_connection(base::SteadyTime deadline, const framework::AppHandle& app, const Ticket& ticket,
                           F&& op) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  HeldGuards held;
  if (auto entered = enter_model_connection(deadline, app, ticket, held); !entered)
    return R(std::unexpect, std::move(entered.error()));
  R result = op();
  held.server.reset();
  held.state.reset();
  return result;
}

// The service the caller captured: the owner binding of its spawn and its lifecycle object.
struct ServiceRequest {
  std::string owner_binding;
  server::Lifecycle lifecycle;
};

// The service-only guard: `op` runs under the ServerState lock when the captured service is still
// current; a step that finds the session signed out ("LYCEO_SIGNED_OUT") means the account changed
// under the caller.
template <class F>
auto with_model_connection(const framework::AppHandle& app, const ServiceRequest& request, F&& op)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  const auto state = app.try_state<server::ServerState>();
  if (state == nullptr)
    return R(std::unexpect, std::string(unavailable_code));
  auto owned = state->owned->lock();
  if (!owned)
    return R(std::unexpect, std::string(unavailable_code));
  const auto& record = **owned;
  if (!record || !request.lifecycle || !server::same_child(*record, request.lifecycle))
    return R(std::unexpect, std::string(service_changed_code));
  if (!server::require_owned_service(*record, request.owner_binding))
    return R(std::unexpect, std::string(service_changed_code));
  R result = op();
  if (!result && result.error() == "LYCEO_SIGNED_OUT")
    return R(std::unexpect, std::string(account_changed_code));
  return result;
}

// Runs `step` through the shutdown gate and then the account gate for `binding_key`: a quit in
// progress answers the paused code; the gates' refusals come back as their own texts.
template <class F>
auto gated(const framework::AppHandle& app, std::string_view binding_key, F&& step)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto outcome = task_shutdown::run_unless_shutting_down(
      app, [&]() -> R { return desktop_account::with_current_account(binding_key, step); });
  if (!outcome)
    return R(std::unexpect, std::move(outcome.error()));
  if (!*outcome)
    return R(std::unexpect, std::string(paused_code));
  return std::move(**outcome);
}

// The confirmations the local-service recovery asks of the model-connection recovery.

// The current ticket must be for `binding_key`, for the child of `record` and for `store`, and
// ServerState must still hold that child.
std::expected<void, std::string> confirm_service(const framework::AppHandle& app,
                                                 const std::string& binding_key,
                                                 const server::OwnedService& record,
                                                 const std::optional<std::filesystem::path>& store);
// The same behind the account's transition lock, for a state still bound under `binding_key`.
std::expected<void, std::string> confirm_service_for_account(
    const framework::AppHandle& app, const std::string& binding_key, const server::OwnedService& record,
    const std::optional<std::filesystem::path>& store);
// The current ticket must be for `binding_key`, `url`, `password` and `store`, and ServerState must
// still hold its child; answers a copy of the binding key. The caller holds the transition lock.
std::expected<std::string, std::string> confirm_restart(const framework::AppHandle& app,
                                                        const std::string& binding_key,
                                                        const std::string& url, const base::Secret& password,
                                                        const std::optional<std::filesystem::path>& store);

// A copy of ServerState's record, or none (also for a broken lock); the lock is released.
std::optional<server::OwnedService> owned_service_record(const framework::AppHandle& app);

// The text paired with the private store to run with: absent on this platform.
std::expected<std::pair<std::string, std::optional<std::filesystem::path>>, std::string> with_private_store(
    std::string text);

// What the stored gateway token read and the gateway-token refresh need of the held account state:
// the binding key and the credential snapshot, or none.
struct StoredCredentials {
  std::string binding_key;
  base::Secret device_id;
};
std::optional<StoredCredentials> stored_gateway_credentials(const desktop_account::NativeAccountState& held);

// The hand-over record: the verified account's id, its credential snapshot and the binding key.
struct HandOver {
  std::string account_id;
  base::Secret device_id;
  std::string binding_key;
};
struct WorkspaceOwner {
  std::string account_id;
  std::string binding_key;
};
// The workspace-owner check on the held account state.
std::expected<HandOver, std::string> check_workspace_owner(const desktop_account::NativeAccountState& held,
                                                           const std::string& binding_key,
                                                           const std::string& account_id,
                                                           const std::optional<WorkspaceOwner>& owner);
// The same check under the account-state mutex alone; the error of `desktop_account::state` when it
// cannot be taken.
std::expected<HandOver, std::string> check_workspace_under_account_state(
    const std::string& binding_key, const std::string& account_id,
    const std::optional<WorkspaceOwner>& owner);

// Registers what the local-service recovery asks of this one: its confirmations, and the hand-off of
// the owned endpoint (which records the service and starts the Lyceo-side task watch).
void register_model_connection(const framework::AppHandle& app);

}  // namespace gateway_recovery
