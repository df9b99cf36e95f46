#pragma once
// The desktop account state: the per-install device identity, the revision of the saved credentials,
// whether a sign-in is bound, and the binding key derived from them; the account store file that
// mirrors it (device id and the model gateway's token); the account changes that make the device id
// and bind a sign-in; and the account gate that runs an account-bound operation only while the key it
// captured is still current.
//
// Ranks: base::LockRank::account_transition, base::LockRank::account_state. Reading the state takes
// the state mutex alone. Both become unusable when a holder fails. Inside an account change the state
// mutex, the desktop-account client's mutex and the model-connection recovery's mutex are each taken
// on their own, never nested.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account/account_store_values.hpp"  // the keys, their rules and readers
#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"

namespace plugins::store {
class Store;
}
namespace device_authority {
class DesktopAccountClient;
}

namespace desktop_account {

// The store file that mirrors the state (under the application's data folder). It holds the device
// id and the protected gateway token: pages must not open it (the store facility's hidden list), and
// it is written owner-only.
inline constexpr std::string_view account_store_file = "brevaro.account.dat";

inline constexpr std::string_view not_initialized_text = "The account store is not initialized";
inline constexpr std::string_view unavailable_text = "The account store is unavailable";
inline constexpr std::string_view account_changed_text = "The account changed before sign-in completed";
inline constexpr std::string_view sign_in_changed_text = "The account changed before this sign-in completed";
inline constexpr std::string_view restart_required_text =
    "Sign out and restart Brevaro before changing the local service account";
inline constexpr std::string_view private_account_open_text =
    "Sign out and lock the current private account before signing in again";
inline constexpr std::string_view revision_exhausted_text = "Native credential revision is exhausted";
inline constexpr std::string_view invalid_values_text = "Invalid native credential values";
inline constexpr std::string_view storage_failed_text = "Native credential storage could not be saved";
inline constexpr std::string_view device_unavailable_text = "The device identity is unavailable";
inline constexpr std::string_view snapshot_unsynced_text =
    "Native credentials require an explicit successful save or clear";
inline constexpr std::string_view token_account_changed_text =
    "The account changed before its gateway token could be saved";
inline constexpr std::string_view invalid_gateway_token_text = "Invalid gateway token";
inline constexpr std::string_view gateway_token_not_saved_text = "The gateway token could not be saved";
inline constexpr std::string_view change_in_progress_text = "Another account change is still in progress";
inline constexpr std::string_view change_lost_text =
    "The account changed while its credentials were being saved";
inline constexpr std::string_view being_updated_text =
    "Your account is being updated. Try opening Brevaro again shortly.";
inline constexpr std::string_view store_busy_text =
    "The account store is busy. Try opening Brevaro again shortly.";
inline constexpr std::string_view window_restore_changed_text =
    "The account changed before the window could be restored";

struct NativeAccountState {
  std::string instance;                   // random per load; separates one run from the next
  std::optional<base::Secret> device_id;  // 1 to 256 characters from "!" to "~"
  std::uint64_t revision = 0;             // raised by every save; never wraps
  bool signed_in = false;                 // implies synced and a device id
  bool synced = false;                    // the values match the account store file
};

using StateGuard = base::Mutex<NativeAccountState>::Guard;

// "<instance>:<revision>". Only comparable within one process.
std::string binding_key(const NativeAccountState& state);

// ---------------------------------------------------------------------------------------------------
// The account store file

// The shared store object of the account store file, marked owner-only. It is never saved behind
// the account's back: only the explicit saves below write it, so a save that answers failure leaves
// the file as it was. A file that is ours but damaged (not a JSON object) is moved aside whole,
// owner-only, as "<file>.damaged-<UTC time>", and the store starts empty, so one bad write cannot
// refuse every later save; a link or a file of the wrong kind is left alone and refused.
std::expected<std::shared_ptr<plugins::store::Store>, std::string> open_account_store(
    const framework::AppHandle& app);

// Absent (missing key or ""), a non-empty text, or a failure when the value is not a JSON string.
std::expected<std::optional<std::string>, std::string> read_store_string(const plugins::store::Store& store,
                                                                         std::string_view key);

// Sets "deviceId", removes "gatewayToken" when asked, saves the file. A failed save puts the store
// object back as it was.
std::expected<void, std::string> write_credentials(const framework::AppHandle& app,
                                                   std::string_view device_id, bool remove_gateway_token);

// The stored gateway token, or none for anything missing, unreadable or outside the token rule.
// Touches only the store file, so it works before the state is loaded.
std::optional<base::Secret> read_gateway_token(const framework::AppHandle& app);
// Stores the protected form of `token`; "The gateway token could not be saved" on failure, with the
// file and the store object as they were.
std::expected<void, std::string> write_gateway_token(const framework::AppHandle& app,
                                                     const base::Secret& token);

// ---------------------------------------------------------------------------------------------------
// The state

// Loads the state from the account store file, once per process (later calls do nothing). Never
// fails: a failed load leaves an unsynced state, which no gate accepts until a save succeeds.
void load_account_state(const framework::AppHandle& app);
bool account_state_loaded();

// The state mutex, waiting for it: "The account store is not initialized" before the load, "The
// account store is unavailable" once it is broken.
std::expected<StateGuard, std::string> state();

// The binding key while the state is synced and a sign-in is bound; none otherwise.
std::expected<std::optional<std::string>, std::string> current_binding();
// The same without waiting for the state mutex, for the main thread: "The account store is busy. Try
// opening Brevaro again shortly." while another holder has it.
std::expected<std::optional<std::string>, std::string> try_current_binding();

// The device id of a synced state with a bound sign-in; none without a sign-in (the caller holds the
// state mutex).
std::expected<std::optional<base::Secret>, std::string> credential_snapshot(const NativeAccountState& held);

// The save primitive (the caller holds both locks): the revision rises before anything can fail, so
// every key captured earlier is stale afterwards whatever happens. "gatewayToken" is removed.
std::expected<void, std::string> save_native_credentials(NativeAccountState& held, bool binds_sign_in,
                                                         std::string device_id,
                                                         const framework::AppHandle& app);

// The body of `save_gateway_token_if_current` under both locks (the caller holds them).
std::expected<void, std::string> save_gateway_token_if_current(const NativeAccountState& held,
                                                               std::string_view expected_revision,
                                                               const base::Secret& token,
                                                               const framework::AppHandle& app);
// The command: takes both locks, then the body above. The token text is wiped on every path. It runs
// on the main thread, so it does not wait for a transition lock that an account-bound operation may
// hold across network requests: a held lock answers "Your account is being updated. Try opening
// Brevaro again shortly." at once.
std::expected<void, std::string> save_gateway_token_command(const framework::AppHandle& app,
                                                            std::string gateway_token,
                                                            std::string_view expected_revision);

// ---------------------------------------------------------------------------------------------------
// Account changes

// The account-change lease of the desktop-account client, held between `begin_account_change` and
// `finish_account_change`. Empty when no client is registered. Dropped unfinished, it releases the
// lease as failed, so the client answers that the last change was abandoned.
class AccountChangeLease {
 public:
  AccountChangeLease() = default;
  AccountChangeLease(std::shared_ptr<device_authority::DesktopAccountClient> client,
                     std::uint64_t generation);
  AccountChangeLease(AccountChangeLease&& other) noexcept;
  AccountChangeLease& operator=(AccountChangeLease&&) = delete;
  AccountChangeLease(const AccountChangeLease&) = delete;
  ~AccountChangeLease();

  bool empty() const { return client_ == nullptr; }
  std::uint64_t generation() const { return generation_; }

 private:
  friend std::expected<void, std::string> finish_account_change(AccountChangeLease& lease);
  std::shared_ptr<device_authority::DesktopAccountClient> client_;
  std::uint64_t generation_ = 0;
  bool finished_ = false;
};

// "Another account change is still in progress" when the client's lock is broken, it is closed, or a
// lease is held. Resets the client's published state first, so even a refused begin invalidates a
// verification in flight.
std::expected<AccountChangeLease, std::string> begin_account_change(const framework::AppHandle& app);
// "The account changed while its credentials were being saved" when the lease was lost.
std::expected<void, std::string> finish_account_change(AccountChangeLease& lease);

// Registered alongside the model-connection recovery's state (the assembly does it, since that state
// stands above this module): called once per sign-in binding, under the transition lock and with no
// other account lock held, to forget the account it expected.
struct SignInBindingHook {
  std::function<void()> clear_expected_account;
};

// The device id, made on first use. Waits for the transition lock.
std::expected<std::string, std::string> get_device_id(const framework::AppHandle& app);
// The same for the IPC command `get_device_id`, which runs on the main thread: a transition lock held
// elsewhere answers "Your account is being updated. Try opening Brevaro again shortly." at once.
std::expected<std::string, std::string> get_device_id_command(const framework::AppHandle& app);
// {device id, current binding key}; the key is formed whether or not a sign-in is bound.
std::expected<std::pair<std::string, std::string>, std::string> device_context(
    const framework::AppHandle& app);

// Binds a new sign-in when `expected` (if given) is still the current key; answers the new key.
std::expected<std::string, std::string> save_credentials_if_current(const framework::AppHandle& app,
                                                                    std::optional<std::string> expected);
inline std::expected<std::string, std::string> save_credentials(const framework::AppHandle& app,
                                                                std::string expected) {
  return save_credentials_if_current(app, std::move(expected));
}

// ---------------------------------------------------------------------------------------------------
// The account gate

namespace detail {
base::Mutex<>& transition_lock();
base::Mutex<NativeAccountState>& state_cell();
bool initialized();
// Whether the held state accepts `expected`: synced, signed in and the same key, byte for byte.
bool accepts(const NativeAccountState& held, std::string_view expected);
}  // namespace detail

// The transition lock, held for as long as the guard lives (or until `release`): what a caller holds
// to run several account-bound steps without another change in between. It is not reentrant: a
// holder must not take it again, nor pass through the gates below.
class TransitionGuard {
 public:
  TransitionGuard(TransitionGuard&&) noexcept = default;
  TransitionGuard& operator=(TransitionGuard&&) = delete;
  TransitionGuard(const TransitionGuard&) = delete;

  void release() noexcept { guard_.unlock(); }

 private:
  friend std::expected<TransitionGuard, std::string> hold_transition();
  friend std::expected<TransitionGuard, std::string> try_hold_transition();
  explicit TransitionGuard(base::Mutex<>::Guard guard) : guard_(std::move(guard)) {}
  base::Mutex<>::Guard guard_;
};

// Waits for the transition lock; "The account store is unavailable" once it is broken.
std::expected<TransitionGuard, std::string> hold_transition();
// Never waits: "Your account is being updated. Try opening Brevaro again shortly." while another
// holder has it, "The account store is unavailable" once it is broken. The form for the main thread,
// where a wait could stall every window behind a holder that is busy with network requests.
std::expected<TransitionGuard, std::string> try_hold_transition();

// Runs `op` (which answers std::expected<T, std::string>) under the transition lock while `expected`
// is the current binding key of a synced, signed-in state; otherwise refuses. Waits for both locks.
// The operation may take the state mutex itself, never the transition lock.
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
    if (!detail::accepts(**held, expected))
      return R(std::unexpect, std::string(account_changed_text));
  }
  return op();
}

// The same gate without waiting for either lock: a busy account is answered at once (the main-window
// restore, which runs on the main thread).
template <class F>
auto try_with_current_account(std::string_view expected, F&& op) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto transition = detail::transition_lock().try_lock();
  if (!transition)
    return R(std::unexpect, std::string(being_updated_text));
  if (!detail::initialized())
    return R(std::unexpect, std::string(not_initialized_text));
  {
    auto held = detail::state_cell().try_lock();
    if (!held)
      return R(std::unexpect, std::string(store_busy_text));
    if (!detail::accepts(**held, expected))
      return R(std::unexpect, std::string(window_restore_changed_text));
  }
  return op();
}

namespace testing {
// Back to the state before the start-up load, with both locks usable again. Tests only.
void reset_account_state();
}  // namespace testing

}  // namespace desktop_account

namespace device_authority {

// What the gateway-token refresh captured before it asked the account service.
struct CapturedAccount {
  std::string binding_key;
  base::Secret device_id;
};

// Saves a refreshed gateway token only for the captured account (the caller holds both locks);
// answers the token in force afterwards, or none. Both tokens are wiped when they are not returned.
std::optional<base::Secret> save_refreshed_gateway_token(const CapturedAccount& captured,
                                                         const desktop_account::NativeAccountState& held,
                                                         std::optional<base::Secret> current,
                                                         std::optional<base::Secret> refreshed,
                                                         const framework::AppHandle& app);

}  // namespace device_authority
