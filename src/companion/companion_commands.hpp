#pragma once
// Installs the bodies of the companion window's and the voice hand-off's commands.

#include "ipc/command_table.hpp"

namespace companion_window {
void install_companion_commands(ipc::CommandTable& table);
}
