#pragma once
// Retiring and replacing the owned local service, the account confirmation that precedes an attempt
// whose account key has moved on, and the hand-off of the owned loopback endpoint to the Lyceo-side
// task watch.
//
// The retire and restart steps run behind the gates of `retire_current_service` and
// `restart_current_service` (shutdown state, recovery record, account gate), so the ServerState lock
// they take is the innermost one. The replacement listens where the old service listened, with the
// same password: the connection data the front end holds stay valid.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "local_service/server_state.hpp"
#include "recovery/recovery_steps.hpp"

namespace service_recovery {

inline constexpr std::string_view store_unavailable_text = "The original private store is unavailable";
inline constexpr std::string_view no_longer_owned_text =
    "The original local service is no longer owned by this window";
inline constexpr std::string_view process_changed_text = "The owned local process changed during recovery";
inline constexpr std::string_view account_changed_code = "MODEL_CONNECTION_ACCOUNT_CHANGED";
inline constexpr std::string_view account_store_unavailable_text = "The account store is unavailable";

// The binding key and private store an attempt runs with.
using AttemptContext = Authorization;

// Private storage stays locked on this platform, so an attempt that carries a private store cannot
// be the one it claims to be: "The original private store is unavailable".
std::expected<void, std::string> check_private_store(const AttemptContext& context);

// The retire step, with the recovery record held: copies the ServerState record (which keeps it),
// announces "restarting", then asks the child to stop unless it has already exited.
std::expected<server::OwnedService, std::string> retire_service(const framework::AppHandle& app,
                                                                const AttemptContext& context,
                                                                RecoveryRecord& record);

struct RestartRequest {
  AttemptContext context;
  base::Secret password;
  std::uint16_t port = 0;
  server::OwnedService retired;
};

// The restart step, with the recovery record held, on the blocking pool: the retired child must
// still be the recorded one and must have exited; the replacement is spawned on 127.0.0.1 at the same
// port with the same password, recorded in ServerState, and the recovery record follows it.
std::expected<server::OwnedService, std::string> restart_service(const framework::AppHandle& app,
                                                                 const RestartRequest& request,
                                                                 RecoveryRecord& record);

// The model-connection recovery's confirmations, registered by it as managed state. Without one the
// recovery holds no record of the owned service, and both answer "MODEL_CONNECTION_ACCOUNT_CHANGED".
struct ModelConnectionConfirmations {
  // Called with the account transition lock held: does the owned service still belong with the
  // stored account for `binding`? Answers the binding key to use.
  std::function<std::expected<std::string, std::string>(
      const framework::AppHandle&, const std::string& binding, const std::string& url,
      const base::Secret& password, const std::optional<AuthorizedStore>& store)>
      confirm_restart;
  // May a second sign-in (`binding`) take over recovery of the service `record`?
  std::function<std::expected<void, std::string>(const framework::AppHandle&, const std::string& binding,
                                                 const server::OwnedService& record,
                                                 const std::optional<AuthorizedStore>& store)>
      confirm_service_for_account;
};

// The account confirmation of an attempt; called without any lock held. Answers the binding key to
// run the attempt with.
std::expected<std::string, std::string> confirm_attempt_account(const framework::AppHandle& app,
                                                                const std::string& url,
                                                                const base::Secret& password,
                                                                const std::optional<AuthorizedStore>& store);

// The start of the Lyceo-side task watch, registered by it as managed state.
struct EndpointHandOff {
  std::function<void(const framework::AppHandle&, const std::string& url, const base::Secret& password,
                     const std::string& binding, bool flag, const server::OwnedService& record)>
      start;
};

// Hands the owned endpoint on when `url` is http on 127.0.0.1 with an explicit port and the recorded
// service belongs to `binding`; every refusal is silent.
void hand_off_endpoint(const framework::AppHandle& app, const std::string& url, const base::Secret& password,
                       const std::string& binding, bool flag);

}  // namespace service_recovery
