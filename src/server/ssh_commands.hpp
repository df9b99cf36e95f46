#pragma once
// Installs the bodies of `ssh_list`, `ssh_start` and `ssh_stop`.

namespace ipc {
class CommandTable;
}

namespace ssh {

void install_ssh_commands(ipc::CommandTable& table);

}  // namespace ssh
