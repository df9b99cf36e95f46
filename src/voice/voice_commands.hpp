#pragma once
// Installs the bodies of the voice, dictation and shortcut commands.

#include "ipc/command_table.hpp"

namespace voice {
void install_voice_commands(ipc::CommandTable& table);
}  // namespace voice
