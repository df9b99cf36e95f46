#pragma once
// Signing a student in with a user name (or e-mail address) and a password, and the completion that
// every sign-in path shares once it holds a session token: the desktop credential, then the install
// of the session, or the wait for the terms of service when the account has not accepted them yet.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "gateway/account_client.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace lyceo::session {

// The flow behind `lyceo_sign_in` (and the sign-in that follows a registration). Takes the operation
// lock without waiting ("LYCEO_BUSY" when it is held or the session is not signed out), moves the
// session to signingIn, sends the credentials and completes the sign-in. A failure after the admission
// returns the session to signedOut (unless another step already moved it on). The identifier and the
// password are used as typed; the request body that holds the password is wiped on every path.
runtime::Task<std::expected<void, std::string>> sign_in_username(framework::AppHandle app, SessionGlobals& g,
                                                                 std::string identifier,
                                                                 const base::Secret& password, bool remember);

// Called with the operation lock held and the session in signingIn. With an `expected_username` the
// credential must be that student's. Success leaves the session signedIn (installed) or termsRequired
// (the token kept as the pending sign-in); on failure the token has been ended in the background (or
// by the install's own roll-back) and resetting the phase is the caller's.
runtime::Task<std::expected<void, std::string>> complete_sign_in(framework::AppHandle app, SessionGlobals& g,
                                                                 SharedSecret session_token,
                                                                 std::optional<std::string> expected_username,
                                                                 bool remember);

// The admission of an interactive sign-in: the operation lock taken without waiting, then the session
// moved from signedOut to signingIn with the notice cleared (in the record and in the settings store)
// and announced. "LYCEO_BUSY" when the lock is held or the session is in any other phase; a refusal
// changes nothing and announces nothing. The guard is held until the sign-in has ended.
std::expected<runtime::AsyncMutex::Guard, std::string> begin_sign_in(const framework::AppHandle& app,
                                                                     SessionGlobals& g);
// The end of a sign-in that was admitted: a failure returns the session to signedOut, without a notice
// and with the remembered flag as it was, unless another step (an install's roll-back) already moved
// the phase on; either way the outcome is announced.
void end_sign_in(const framework::AppHandle& app, SessionGlobals& g, bool failed);

// POSTs `body` (wiped once sent) to `path` without a bearer token and answers the session token of the
// reply: exactly 200 with a usable "set-auth-token" (the body is not read). Any other status is mapped
// for `operation`; a request without a reply gives the transport's code.
runtime::Task<std::expected<base::Secret, std::string>> post_for_session_token(
    const lyceo_gateway::account::AccountClient& client, std::string_view path, std::string&& body,
    lyceo_gateway::account::AccountOperation operation);

}  // namespace lyceo::session
