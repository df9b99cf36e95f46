#include "startup/startup_commands.hpp"

#include "ipc/command_table.hpp"
#include "ipc/decl_startup.hpp"
#include "startup/startup_state.hpp"

namespace startup {

void install_startup_status_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::get_startup_status>(
      [](ipc::AppHandle app) -> ipc::Fallible<startup_status::Status> {
        // Setup registers the status before the first event is handled; answer as for a poisoned
        // lock should a call come earlier.
        auto* status = app.try_state<startup_status::Startup>();
        if (!status)
          return std::unexpected(std::string(startup_status::unavailable));
        return status->snapshot();
      });
}

}  // namespace startup
