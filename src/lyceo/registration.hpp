#pragma once
// The sign-in page's commands for a student who has no account yet: the e-mail code, the
// registration (with the sign-in that follows it for an account that is enabled at once) and the
// request for access. None of them carries a session token; each is one request to the account
// service and the mapping of its answer. Every typed text is checked before anything is sent.

#include <optional>
#include <string>

#include "framework/app.hpp"
#include "ipc/declare.hpp"
#include "lyceo/session_inputs.hpp"
#include "lyceo/session_records.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::commands {

// The text without white space at both ends; none when it is absent or nothing is left.
std::optional<std::string> trim_optional(std::optional<std::string> text);

// `lyceo_send_email_code`: a half-typed invitation code is left out rather than refused.
runtime::Task<ipc::Fallible<void>> send_email_code(framework::AppHandle app, framework::Webview webview,
                                                   session::LyceoEmailCodeInput input);

// `lyceo_sign_up`. A failure of the sign-in that follows is logged and answered as signedIn false; the
// registration itself has gone through.
runtime::Task<ipc::Fallible<session::LyceoRegistered>> sign_up(framework::AppHandle app,
                                                               framework::Webview webview,
                                                               session::LyceoSignUpInput input);

// `lyceo_request_access`.
runtime::Task<ipc::Fallible<void>> request_access(framework::AppHandle app, framework::Webview webview,
                                                  session::LyceoRequestAccessInput input);

}  // namespace lyceo::commands
