#pragma once
// Commands of the service, gateway and webview recovery.

#include <string>

#include "ipc/declare.hpp"
#include "recovery/gateway_recovery.hpp"
#include "recovery/service_recovery.hpp"

namespace ipc {

LYCEO_IPC_DECL(take_webview_recovery_report, "", bool(Webview), "webview");
LYCEO_IPC_DECL(service_recovery_status, "", Fallible<service_recovery::RecoveryNotice>(AppHandle, Webview),
               "app", "webview");
LYCEO_IPC_DECL(service_recovery_stop, "", Fallible<service_recovery::RecoveryNotice>(AppHandle, Webview),
               "app", "webview");
LYCEO_IPC_DECL(service_recovery_retry, "", Fallible<service_recovery::RecoveryNotice>(AppHandle, Webview),
               "app", "webview");
LYCEO_IPC_DECL(recover_model_connection, "",
               Fallible<gateway_recovery::ConnectionRecovery>(AppHandle, Webview, std::string), "app",
               "webview", "expected_url");

}  // namespace ipc
