#pragma once
// Commands of the start-up and application shell.

#include <memory>
#include <string>

#include "ipc/declare.hpp"
#include "startup/init_channel.hpp"
#include "startup/server_ready.hpp"
#include "startup/startup_status.hpp"

// Managed states the declarations inject; their owners define them and install the bodies.
namespace server {
struct ServerState;  // the shared local-service state
}
struct InitState;  // the watch cell of the current initialisation step

namespace ipc {

LYCEO_IPC_DECL(frontend_log, "", void(std::string), "message");
LYCEO_IPC_DECL(error_report_context, "", std::string());
LYCEO_IPC_DECL(await_initialization, "",
               Fallible<ServerReadyData>(std::shared_ptr<server::ServerState>, std::shared_ptr<InitState>,
                                         Channel<InitStep>),
               "state", "init_state", "events");
LYCEO_IPC_DECL(collect_diagnostics, "", Fallible<std::string>(AppHandle), "app");
LYCEO_IPC_DECL(get_startup_status, "", Fallible<startup_status::Status>(AppHandle), "app");
LYCEO_IPC_DECL(retry_startup, "", Fallible<void>(AppHandle), "app");

}  // namespace ipc
