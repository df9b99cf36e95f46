#pragma once
// The signed-in student's password at the account service: changing it, which ends the session on
// the desktop (the student signs in again with the new password), and setting one on an account
// that has none, which only marks the session as having a password.

#include "framework/app.hpp"
#include "ipc/declare.hpp"
#include "lyceo/session_inputs.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::commands {

// `lyceo_change_password`. Holds the operation lock from its admission on; once the service has
// accepted the change, the session the service opened for it is signed out at once and the
// session is ended with the reason passwordChanged, the lock handed to that ending.
runtime::Task<ipc::Fallible<void>> change_password(framework::AppHandle app, framework::Webview webview,
                                                   session::LyceoChangePasswordInput input);

// `lyceo_set_password`. Takes no operation lock: the reply sets hasPassword whatever happened to the
// session meanwhile, and the next reset clears it.
runtime::Task<ipc::Fallible<void>> set_password(framework::AppHandle app, framework::Webview webview,
                                                session::LyceoSetPasswordInput input);

}  // namespace lyceo::commands
