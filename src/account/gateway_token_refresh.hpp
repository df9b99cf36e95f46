#pragma once
// The model gateway's token for this device: reused while it has at least 72 hours left, else asked
// of the account service (POST "/api/desktop/gateway-token") on a thread of its own and stored, but
// only while the account is still the one the decision was taken for.
//
// Lock order: the refresh lock (refreshes run strictly one at a time; nothing else takes it), then
// the account transition lock, then the account state mutex. The transition lock is let go while
// the request runs, so account changes can proceed meanwhile; the save checks the captured account
// again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.hpp"
#include "account/device_authority.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "framework/app.hpp"

namespace device_authority {

inline constexpr std::string_view gateway_token_path = "/api/desktop/gateway-token";
inline constexpr std::int64_t gateway_token_refresh_threshold_ms = 259'200'000;  // 72 hours
inline constexpr std::size_t max_gateway_token_reply = 131072;

// The token's expiry in Unix milliseconds: "exp" of the JSON object that its second dot-separated
// segment (base64url without padding) decodes to. None when anything of that is missing or malformed,
// or "exp" is not an integer that fits a signed 64-bit number.
std::optional<std::int64_t> gateway_token_expiry(std::string_view token);

// The lower-case hexadecimal SHA-256 digest of the token.
std::string gateway_token_fingerprint(std::string_view token);

// The account the state holds right now, as the refresh captures it: its binding key and device id.
// None while the state is unsynced or no sign-in is bound.
std::optional<CapturedAccount> capture_account(const desktop_account::NativeAccountState& held);

// One request for a new token with the captured device id; none for every failure (only a refused
// status is logged). Blocks the calling thread for up to the client's time-out.
std::optional<base::Secret> gateway_token_request(const CapturedAccount& captured,
                                                  const AccountService& service);

struct RefreshOptions {
  AccountService service;              // production_account_service() unless a test says otherwise
  std::shared_ptr<base::Clock> clock;  // the wall clock the expiry is compared with
};

// The gateway token in force afterwards, or none. `fingerprint` names the token the local service
// reports, when the caller wants that one replaced; `expected_binding`, when given, must still be the
// current binding key. Blocks for the length of a request; callers run it on the blocking pool.
std::optional<base::Secret> refresh_gateway_authorization(const framework::AppHandle& app,
                                                          std::optional<std::string> fingerprint,
                                                          std::optional<std::string> expected_binding);
std::optional<base::Secret> refresh_gateway_authorization(const framework::AppHandle& app,
                                                          std::optional<std::string> fingerprint,
                                                          std::optional<std::string> expected_binding,
                                                          const RefreshOptions& options);

namespace testing {
// The refresh lock, so a test can break it or hold it.
base::Mutex<>& refresh_lock();
}  // namespace testing

}  // namespace device_authority
