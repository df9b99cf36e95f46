#pragma once
// The commands that connect the front end with the desktop log: `frontend_log` writes a page's
// message into it, `error_report_context` answers its recent excerpt, and `collect_diagnostics`
// packs the report and the newest log files into an archive on the desktop. The file work of the
// last two runs on the blocking pool.

namespace ipc {
class CommandTable;
}
namespace framework {
class AppHandle;
}
namespace diagnostics {
struct Context;
}

namespace shell {

// The archive export's inputs for this application: its log and desktop folders, the local service
// program's path, the file manager's reveal, its identity and the web application's address.
diagnostics::Context diagnostics_context(const framework::AppHandle& app);

// All three bodies.
void install_log_commands(ipc::CommandTable& table);

}  // namespace shell
