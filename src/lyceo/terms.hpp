#pragma once
// Terms of service that the account has not accepted yet stop a sign-in: the session waits in
// termsRequired with the version to accept and the pending sign-in (its session token, the user name
// when known, the remember choice) until the student accepts or declines.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "gateway/account_client.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// Asks the account service which version of the terms the account has to accept: the version, or
// the error index of the failure (a reply with anything after its object is not a version).
runtime::Task<std::expected<std::string, std::uint8_t>> required_terms_version(
    const lyceo_gateway::account::AccountClient& client, const base::Secret& session_token);

// Parks a sign-in until the terms are answered (the caller holds the session mutex): phase
// termsRequired with `version`, the user name, and the pending sign-in.
void park_for_terms(Session& record, std::string version, SharedSecret session_token,
                    std::optional<std::string> username, bool remember);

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
