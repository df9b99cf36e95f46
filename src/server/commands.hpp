#pragma once
// Commands of the local service supervision.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/declare.hpp"
#include "server/server.hpp"
#include "server/ssh_policy.hpp"
#include "server/task_shutdown.hpp"

// Managed states the declarations inject; their owners define them and install the bodies.
namespace ssh {
struct SshState;  // the SSH tunnels
}

namespace ipc {

LYCEO_IPC_DECL(kill_sidecar, "", Fallible<void>(AppHandle), "app");
LYCEO_IPC_DECL(restart_desktop, "", Fallible<void>(AppHandle), "app");
LYCEO_IPC_DECL(install_cli, "", Fallible<std::string>());
LYCEO_IPC_DECL(get_default_server_url, "", Fallible<std::optional<std::string>>(AppHandle), "app");
LYCEO_IPC_DECL(set_default_server_url, "", Fallible<void>(AppHandle, std::optional<std::string>), "app",
               "url");
LYCEO_IPC_DECL(get_wsl_config, "", Fallible<server::WslConfig>(AppHandle), "app");
LYCEO_IPC_DECL(set_wsl_config, "", Fallible<void>(AppHandle, server::WslConfig), "app", "config");
LYCEO_IPC_DECL(task_shutdown_status, "", Fallible<task_shutdown::ShutdownNotice>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(task_shutdown_cancel, "", Fallible<bool>(AppHandle, Webview, std::string), "app", "webview",
               "id");
LYCEO_IPC_DECL(ssh_start, "",
               Fallible<ssh::policy::SshConnection>(AppHandle, Webview, std::shared_ptr<ssh::SshState>,
                                                    ssh::policy::SshInput),
               "app", "webview", "state", "input");
LYCEO_IPC_DECL(ssh_list, "",
               Fallible<std::vector<ssh::policy::SshConnection>>(AppHandle, Webview,
                                                                 std::shared_ptr<ssh::SshState>),
               "app", "webview", "state");
LYCEO_IPC_DECL(ssh_stop, "",
               Fallible<ssh::policy::SshConnection>(AppHandle, Webview, std::shared_ptr<ssh::SshState>,
                                                    std::string),
               "app", "webview", "state", "id");

}  // namespace ipc
