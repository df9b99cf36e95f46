#pragma once
// Commands of the desktop account and private storage.

#include <optional>
#include <string>
#include <vector>

#include "account/desktop_account.hpp"
#include "account/private_storage.hpp"
#include "account/private_storage_location.hpp"
#include "ipc/declare.hpp"

namespace ipc {

LYCEO_IPC_DECL(app_store_remember, "", Fallible<void>(AppHandle, std::vector<std::string>), "app", "paths");
LYCEO_IPC_DECL(open_sign_in_browser, "", Fallible<void>(AppHandle, std::string), "app", "url");
LYCEO_IPC_DECL(get_desktop_account, "",
               Fallible<std::optional<desktop_account::DesktopAccount>>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(private_storage_root, "", Fallible<std::optional<std::string>>(Webview), "webview");
LYCEO_IPC_DECL(
    save_gateway_token_if_current,
    " Saves the account's model-gateway token only while the account revision still equals\n"
    " `expected_revision`: a late caller that cannot show which sign-in produced the token must not\n"
    " overwrite the account's credentials. The token is a companion credential; saving it neither\n"
    " grants nor revokes the device account's authority.",
    Fallible<void>(AppHandle, Webview, std::string, std::string), "app", "webview", "gateway_token",
    "expected_revision");
LYCEO_IPC_DECL(
    get_device_id,
    " The per-install device id: a random UUID version 4 in its lowercase hyphenated form, made on\n"
    " the first call and kept with the account state, the same text on every later call.",
    Fallible<std::string>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(choose_private_workspace, "",
               Fallible<void>(AppHandle, Webview, std::string, private_storage_location::Choice), "app",
               "webview", "id", "choice");
LYCEO_IPC_DECL(private_workspace_options, "", Fallible<private_storage::WorkspaceOptions>(AppHandle, Webview),
               "app", "webview");
LYCEO_IPC_DECL(request_private_workspace_choice, "", Fallible<void>(AppHandle, Webview), "app", "webview");

}  // namespace ipc
