#pragma once
// Installing a signed-in session: the account service's validated credential becomes the signed-in
// student, served through the session's loopback gateway, with the student's folders and own
// providers, the remembered entry, the account binding, the hand-over from the sign-in window, and the
// local-service recovery and computer history of the student. Every sign-in, restored or interactive,
// ends here.
//
// The record turns signedIn only once nothing can refuse the install any more (the local service not
// yet set up, the account binding and the hand-over done), so no reader is ever handed a credential
// that is then rolled back. A failure after the gateway holds the new credential rolls the session
// back to signedOut: the record is reset (the gateway revoked), the account binding undone, the
// remembered entry deleted, the token ended at the account service in the background and, when the
// hand-over had already closed the sign-in window, the sign-in window opened again.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "gateway/credential.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// The steps of an install that belong to the subsystems above the session (the windows, the
// local-service recovery, computer history). The assembly registers them as managed state; an unset
// member is skipped.
struct InstallHooks {
  // The hand-over from the sign-in window, run inside the account gate of `binding_key` on the
  // blocking pool: "LYCEO_SIGNED_OUT" when the restore generation moved, any other text on failure.
  std::function<std::expected<void, std::string>(const framework::AppHandle&, const std::string& binding_key,
                                                 std::optional<std::uint64_t> expected_restore_generation)>
      hand_over;
  // Opens the sign-in window again after a roll-back that followed a hand-over.
  std::function<void(const framework::AppHandle&)> reopen_sign_in;
  // Enables the local-service recovery for the bound account (best effort).
  std::function<std::expected<void, std::string>(const framework::AppHandle&, const std::string& binding_key)>
      enable_recovery;
  // Restores the student's computer history (best effort); unset when history is not managed.
  std::function<runtime::Task<std::expected<void, std::string>>(framework::AppHandle)> restore_history;
};

// The caller holds the operation lock for the whole install. Answers nothing, or "LYCEO_SIGNED_OUT"
// (the restore generation moved, or the hand-over answered it), "LYCEO_RESTART_REQUIRED" (the local
// service of this process is already set up) or "LYCEO_INTERNAL" (the detail goes to the log only).
runtime::Task<std::expected<void, std::string>> install_session(
    framework::AppHandle app, SessionGlobals& globals, SharedSecret session_token,
    lyceo_gateway::DesktopCredential credential, std::string username, bool remember,
    std::optional<std::uint64_t> expected_restore_generation = std::nullopt);

// RFC 3339 in UTC with the offset "+00:00", fractions of a second only when not zero, in groups of
// three digits: the form of keyExpiresAt.
std::string key_expiry_text(base::WallTime time);

}  // namespace lyceo::session
