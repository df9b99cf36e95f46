#pragma once
// Ending a student's session on the account service, and the bounded blocking form used at quit.

#include <chrono>
#include <expected>
#include <string>

#include "gateway/account_client.hpp"
#include "gateway/credential.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::account {

// POST "/api/auth/sign-out" with the session token and the body "{}". Any 2xx and 401 are success.
runtime::Task<std::expected<void, AccountFailure>> sign_out(AccountClient client, SharedSecret session_token);

// Runs `sign_out` on a thread and a runtime of its own and waits at most `limit` + 200 ms; true only
// when the service confirmed in time. Never fails otherwise.
bool run_until(net::Url account_origin, net::Url gateway_origin, std::string user_agent,
               SharedSecret session_token, std::chrono::milliseconds limit);

}  // namespace lyceo_gateway::account
