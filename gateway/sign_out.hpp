#pragma once
// Ending a student's session on the account service, and the bounded blocking form used at quit.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "gateway/account_client.hpp"
#include "gateway/credential.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::account {

// What `run_until` waits beyond its limit for the sign-out thread's answer.
inline constexpr std::chrono::milliseconds kSignOutAnswerGrace{200};

// POST "/api/auth/sign-out" with the session token and the body "{}". Any 2xx and 401 (the token is
// no longer valid there anyway) are success; other statuses map through the sign-out row of the
// account error table. A token that cannot form an Authorization header (or none) is index 41.
runtime::Task<std::expected<void, AccountFailure>> sign_out(AccountClient client, SharedSecret session_token);

// Runs `sign_out` on a thread "lyceo-sign-out" with a single-threaded runtime of its own, under
// `limit` counted from the moment its client is built, and waits at most `limit` + 200 ms for it.
// True only when the service confirmed in time; every problem (origins that are not https, a refusal,
// the limit) is false. The thread is left to end on its own; a late answer is dropped. `transport` is
// for tests that talk to a loopback stand-in.
bool run_until(net::Url account_origin, net::Url gateway_origin, std::string user_agent,
               SharedSecret session_token, std::chrono::milliseconds limit,
               std::optional<TransportSettings> transport = {});

}  // namespace lyceo_gateway::account
