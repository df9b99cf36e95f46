#pragma once
// Signing a student in with a user name (or e-mail address) and a password, and the completion that
// every sign-in path shares once it holds a session token: the desktop credential, then the install
// of the session, or the wait for the terms of service when the account has not accepted them yet.

#include <expected>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"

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

}  // namespace lyceo::session
