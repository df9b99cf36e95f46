#pragma once
// Commands of computer use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "computer/computer.hpp"
#include "computer/computer_capture.hpp"
#include "computer/computer_control.hpp"
#include "computer/computer_policy.hpp"
#include "computer/computer_preview.hpp"
#include "ipc/declare.hpp"

namespace ipc {

using OptionalEpoch = std::optional<computer::control::ComputerControlEpoch>;

LYCEO_IPC_DECL(computer_status, "", Fallible<computer::ComputerStatus>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(computer_request_permission, "",
               Fallible<computer::ComputerStatus>(AppHandle, Webview, computer::ComputerPermissionKind),
               "app", "webview", "kind");
LYCEO_IPC_DECL(
    computer_refresh_permissions,
    " Reads the permission state again for \"Refresh permissions\" and \"Check permissions again\".\n"
    " Unlike `computer_status` it may relaunch an idle helper, so that a permission granted in the\n"
    " system settings is seen without quitting the app.",
    Fallible<computer::ComputerStatus>(AppHandle, Webview), "app", "webview");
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
LYCEO_IPC_DECL(computer_snapshot, "",
               Fallible<computer::ComputerSnapshot>(AppHandle, Webview, computer::ComputerSnapshotInput,
                                                    OptionalEpoch),
               "app", "webview", "input", "expected_epoch");
LYCEO_IPC_DECL(computer_inspect, "",
               Fallible<computer::ComputerInspection>(AppHandle, Webview, std::string, OptionalEpoch), "app",
               "webview", "bundle_id", "expected_epoch");
LYCEO_IPC_DECL(computer_observe, "",
               Fallible<computer::ComputerObservation>(AppHandle, Webview, std::string, std::uint32_t,
                                                       OptionalEpoch),
               "app", "webview", "bundle_id", "timeout_ms", "expected_epoch");
LYCEO_IPC_DECL(computer_live, "",
               Fallible<computer::capture::ComputerLiveStatus>(AppHandle, Webview, std::string,
                                                               std::optional<std::string>,
                                                               std::optional<std::uint32_t>,
                                                               std::optional<std::string>),
               "app", "webview", "action", "bundle_id", "window_id", "owner");
LYCEO_IPC_DECL(computer_preview, "",
               Fallible<std::vector<computer::preview::ComputerPreviewEvent>>(
                   AppHandle, Webview, computer::preview::ComputerPreviewPayload),
               "app", "webview", "payload");
LYCEO_IPC_DECL(computer_act, "",
               Fallible<computer::ComputerActionResult>(AppHandle, Webview, std::string,
                                                        computer::ComputerAction, OptionalEpoch),
               "app", "webview", "bundle_id", "action", "expected_epoch");
LYCEO_IPC_DECL(computer_cancel, "",
               Fallible<void>(AppHandle, Webview, computer::control::ComputerControlEpoch), "app", "webview",
               "expected_epoch");

}  // namespace ipc
