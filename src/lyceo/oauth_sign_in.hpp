#pragma once
// Signing a student in with a Google or GitHub identity. The provider's sign-in happens in the
// student's system browser, on the web application's start page; the web application then sends the
// browser back to a loopback listener of this process with an authorisation code, which is traded,
// with the attempt's PKCE verifier, for a session token. From there the sign-in completes as every
// sign-in does (the credential, then the terms or the install).
//
// While the flow waits for the browser its cancellation sits in the session's OAuth slot, where
// `cancel_oauth` finds it; a cancellation made while the browser is still being opened is kept and
// ends the wait as soon as it starts. The slot is empty and the loopback port closed again once the
// wait is over, whatever ended it.

#include <expected>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// The warning logged when the system browser cannot be given the start page (the opener's own text is
// not logged: it repeats the address).
inline constexpr std::string_view browser_failed_message =
    "Lyceo could not open the browser for a provider sign-in";

// The flow behind `lyceo_sign_in_oauth`; `invite` has already been normalised by the command. Takes the
// operation lock without waiting and holds it to the end ("LYCEO_BUSY" when it is held or the session is
// not signed out), moves the session to signingIn and, on any failure, back to signedOut; the end is
// announced either way. Success leaves the session signedIn or termsRequired.
runtime::Task<std::expected<void, std::string>> sign_in_oauth(framework::AppHandle app, SessionGlobals& g,
                                                              LyceoProvider provider, bool remember,
                                                              std::optional<std::string> invite);

}  // namespace lyceo::session
