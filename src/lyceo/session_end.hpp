#pragma once
// The end of a session on the desktop (sign-out, forgetting a signed-in session, a changed password):
// the session goes to signingOut, the gateway key is cut off, the account service is told the token is
// no longer used, the remembered session is removed, the reason is recorded for the next start and the
// application restarts.

#include <cstdint>
#include <expected>
#include <string>

#include "framework/app.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace lyceo::session {

enum class EndReason : std::uint8_t { SignOut, Forget, PasswordChanged };

// Entered with the operation lock held (handed over in `held`). "LYCEO_BUSY" when the phase does not
// allow an end (the lock is then released); otherwise the restart has been requested and the lock
// stays held until the process ends.
runtime::Task<std::expected<void, std::string>> end_session(framework::AppHandle app, SessionGlobals& g,
                                                            runtime::AsyncMutex::Guard held,
                                                            EndReason reason);

// Keeps the record's user name for the next start (`save`) or clears it and the stored one.
void settle_username(SessionGlobals& g, const framework::AppHandle& app, bool save);

}  // namespace lyceo::session
