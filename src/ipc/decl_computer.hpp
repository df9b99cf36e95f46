#pragma once
// Commands of computer use.

#include <string>
#include <vector>

#include "computer/computer.hpp"
#include "computer/computer_control.hpp"
#include "computer/computer_policy.hpp"
#include "ipc/declare.hpp"

namespace ipc {

LYCEO_IPC_DECL(computer_open_permission_settings, "",
               Fallible<void>(AppHandle, Webview, computer::ComputerPermissionKind), "app", "webview",
               "kind");
LYCEO_IPC_DECL(computer_control_status, "",
               Fallible<computer::control::ComputerControlStatus>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(computer_control_update, "",
               Fallible<computer::control::ComputerControlStatus>(AppHandle, Webview, bool), "app", "webview",
               "paused");
LYCEO_IPC_DECL(computer_applications, "",
               Fallible<std::vector<computer::ComputerApplication>>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(computer_preferences, "", Fallible<computer::policy::ComputerPreferences>(AppHandle, Webview),
               "app", "webview");
LYCEO_IPC_DECL(computer_update_preferences, "",
               Fallible<computer::policy::ComputerPreferences>(AppHandle, Webview,
                                                               computer::policy::ComputerPreferences),
               "app", "webview", "input");
LYCEO_IPC_DECL(computer_cancel, "",
               Fallible<void>(AppHandle, Webview, computer::control::ComputerControlEpoch), "app", "webview",
               "expected_epoch");

}  // namespace ipc
