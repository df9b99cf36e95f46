#pragma once
// Commands of the edition's account session.

#include <string>
#include <vector>

#include "ipc/declare.hpp"
#include "lyceo/session_inputs.hpp"
#include "lyceo/session_providers.hpp"
#include "lyceo/session_records.hpp"
#include "lyceo/session_status.hpp"

namespace ipc {

namespace lyceo_types = ::lyceo::session;

LYCEO_IPC_DECL(lyceo_status, "", Fallible<lyceo_types::LyceoStatus>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(lyceo_sign_in, "", Fallible<void>(AppHandle, Webview, lyceo_types::LyceoSignInInput), "app",
               "webview", "input");
LYCEO_IPC_DECL(lyceo_resume, "", Fallible<void>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(lyceo_forget_session, "", Fallible<void>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(lyceo_sign_out, "", Fallible<void>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(lyceo_change_password, "",
               Fallible<void>(AppHandle, Webview, lyceo_types::LyceoChangePasswordInput), "app", "webview",
               "input");
LYCEO_IPC_DECL(lyceo_sign_in_oauth, "", Fallible<void>(AppHandle, Webview, lyceo_types::LyceoOAuthInput),
               "app", "webview", "input");
LYCEO_IPC_DECL(lyceo_cancel_oauth, "", Fallible<void>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(lyceo_request_access, "",
               Fallible<void>(AppHandle, Webview, lyceo_types::LyceoRequestAccessInput), "app", "webview",
               "input");
LYCEO_IPC_DECL(lyceo_set_password, "", Fallible<void>(AppHandle, Webview, lyceo_types::LyceoSetPasswordInput),
               "app", "webview", "input");
LYCEO_IPC_DECL(lyceo_invites, "", Fallible<lyceo_types::LyceoInviteGraph>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(lyceo_accept_terms, "", Fallible<void>(AppHandle, Webview, std::string), "app", "webview",
               "version");
LYCEO_IPC_DECL(lyceo_decline_terms, "", Fallible<void>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(lyceo_sign_up, "",
               Fallible<lyceo_types::LyceoRegistered>(AppHandle, Webview, lyceo_types::LyceoSignUpInput),
               "app", "webview", "input");
LYCEO_IPC_DECL(lyceo_send_email_code, "",
               Fallible<void>(AppHandle, Webview, lyceo_types::LyceoEmailCodeInput), "app", "webview",
               "input");
LYCEO_IPC_DECL(lyceo_providers_list, "",
               Fallible<std::vector<lyceo_types::LyceoCustomProvider>>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(lyceo_provider_save, "",
               Fallible<lyceo_types::LyceoCustomProvider>(AppHandle, Webview,
                                                          lyceo_types::LyceoCustomProviderInput),
               "app", "webview", "input");
LYCEO_IPC_DECL(lyceo_provider_test, "", Fallible<void>(AppHandle, Webview, std::string), "app", "webview",
               "id");
LYCEO_IPC_DECL(lyceo_plans_list, "", Fallible<std::vector<lyceo_types::LyceoPlanSpec>>(AppHandle, Webview),
               "app", "webview");
LYCEO_IPC_DECL(lyceo_provider_sign_in, "", Fallible<void>(AppHandle, Webview, std::string), "app", "webview",
               "id");
LYCEO_IPC_DECL(lyceo_provider_remove, "", Fallible<void>(AppHandle, Webview, std::string), "app", "webview",
               "id");

}  // namespace ipc
