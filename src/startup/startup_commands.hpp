#pragma once
// The start-up shell's command bodies that need nothing beyond the start-up status.

namespace ipc {
class CommandTable;
}

namespace startup {

// `get_startup_status`: the status of the managed `startup_status::Startup`, or its error text.
void install_startup_status_commands(ipc::CommandTable& table);

}  // namespace startup
