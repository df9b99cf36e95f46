#pragma once
// The desktop account state: the per-install device identity, the revision of the saved credentials,
// whether a sign-in is bound, and the binding key derived from them; the account gate that runs an
// account-bound operation only while the key it captured is still current; and the account change that
// binds a new sign-in.
//
// Lock order, without exception: the account transition lock, then the account state mutex. Reading
// the state takes the state mutex alone. Both become unusable when a holder fails.
//
// This is the part of the account that the local-service launch needs; the desktop-account client's
// change lease, the gateway token and the workbench hand-over belong with the rest of the account.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"

namespace desktop_account {

// The store file that mirrors the state (under the application's data folder).
inline constexpr std::string_view account_store_file = "brevaro.account.dat";
inline constexpr std::string_view device_id_key = "deviceId";
inline constexpr std::string_view gateway_token_key = "gatewayToken";

inline constexpr std::string_view not_initialized_text = "The account store is not initialized";
inline constexpr std::string_view unavailable_text = "The account store is unavailable";
inline constexpr std::string_view account_changed_text = "The account changed before sign-in completed";
inline constexpr std::string_view sign_in_changed_text = "The account changed before this sign-in completed";
inline constexpr std::string_view restart_required_text =
    "Sign out and restart Brevaro before changing the local service account";
inline constexpr std::string_view revision_exhausted_text = "Native credential revision is exhausted";
inline constexpr std::string_view invalid_values_text = "Invalid native credential values";
inline constexpr std::string_view storage_failed_text = "Native credential storage could not be saved";
inline constexpr std::string_view device_unavailable_text = "The device identity is unavailable";

struct NativeAccountState {
  std::string instance;                   // random per load; separates one run from the next
  std::optional<base::Secret> device_id;  // 1 to 256 characters from "!" to "~"
  std::uint64_t revision = 0;
  bool signed_in = false;
  bool synced = false;
};

using StateGuard = base::Mutex<NativeAccountState>::Guard;

// "<instance>:<revision>".
std::string binding_key(const NativeAccountState& state);

// Loads the state from the account store file, once per process (later calls do nothing). Never
// fails: a failed load leaves an unsynced state.
void load_account_state(const framework::AppHandle& app);

// The state mutex, waiting for it.
std::expected<StateGuard, std::string> state();

// The binding key while the state is synced and a sign-in is bound; none otherwise.
std::expected<std::optional<std::string>, std::string> current_binding();

// The save primitive (the caller holds both locks): the revision rises before anything can fail, so
// every key captured earlier is stale afterwards whatever happens.
std::expected<void, std::string> save_native_credentials(NativeAccountState& held, bool binds_sign_in,
                                                         std::string device_id,
                                                         const framework::AppHandle& app);

// The device id, made on first use.
std::expected<std::string, std::string> get_device_id(const framework::AppHandle& app);
// {device id, current binding key}.
std::expected<std::pair<std::string, std::string>, std::string> device_context(
    const framework::AppHandle& app);

// Binds a new sign-in when `expected` (if given) is still the current key; answers the new key.
std::expected<std::string, std::string> save_credentials_if_current(const framework::AppHandle& app,
                                                                    std::optional<std::string> expected);
inline std::expected<std::string, std::string> save_credentials(const framework::AppHandle& app,
                                                                std::string expected) {
  return save_credentials_if_current(app, std::move(expected));
}

namespace detail {
base::Mutex<>& transition_lock();
}

// The account gate: runs `op` (which answers std::expected<T, std::string>) under the transition lock
// while `expected` is the current binding key of a synced, signed-in state; otherwise refuses. The
// operation may take the state mutex itself, never the transition lock.
template <class F>
auto with_current_account(std::string_view expected, F&& op) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto transition = detail::transition_lock().lock();
  if (!transition)
    return R(std::unexpect, std::string(unavailable_text));
  {
    auto held = state();
    if (!held)
      return R(std::unexpect, std::move(held.error()));
    const NativeAccountState& s = **held;
    if (!s.synced || !s.signed_in || binding_key(s) != expected)
      return R(std::unexpect, std::string(account_changed_text));
  }
  return op();
}

}  // namespace desktop_account
