#pragma once
// Terms of service that the account has not accepted yet stop a sign-in: the session waits in
// termsRequired with the version to accept and the pending sign-in (its session token, the user name
// when known, the remember choice) until the student accepts or declines.

#include <expected>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// Asks which version the student has to accept and parks the sign-in (phase termsRequired, announced).
// The caller holds the operation lock and the session is in signingIn. On failure the token is ended in
// the background and the record is left to the caller.
runtime::Task<std::expected<void, std::string>> fetch_terms(SessionGlobals& g, framework::AppHandle app,
                                                            SharedSecret session_token,
                                                            std::optional<std::string> username,
                                                            bool remember);

// `lyceo_accept_terms` after its window gate: records the acceptance of `version` (which must be the
// one asked for) and finishes the pending sign-in. Any failure after the pending sign-in was taken out
// ends it for good: the session returns to signedOut and its token is ended in the background.
runtime::Task<std::expected<void, std::string>> accept_terms(framework::AppHandle app, SessionGlobals& g,
                                                             std::string version);

// `lyceo_decline_terms` after its window gate: drops the pending sign-in (its token ended in the
// background) and returns the session to signedOut with the notice signedOut, kept in memory only.
std::expected<void, std::string> decline_terms(const framework::AppHandle& app, SessionGlobals& g);

}  // namespace lyceo::session
