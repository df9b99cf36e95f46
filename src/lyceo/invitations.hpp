#pragma once
// The invitation graph of the signed-in student, for a main window: who invited the student and
// whom the student invited. A read of the account service with the session's token that changes
// nothing on the desktop, not even on a refusal.

#include "framework/app.hpp"
#include "ipc/declare.hpp"
#include "lyceo/session_records.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::commands {

// `lyceo_invites`. Takes no operation lock; a sign-out meanwhile does not stop a request already
// under way.
runtime::Task<ipc::Fallible<session::LyceoInviteGraph>> invites(framework::AppHandle app,
                                                                framework::Webview webview);

}  // namespace lyceo::commands
