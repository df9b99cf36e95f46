#pragma once
// The edition's commands that end a session or pick up a remembered one: `lyceo_sign_out`,
// `lyceo_forget_session` and `lyceo_resume`.

#include "ipc/command_table.hpp"

namespace lyceo::commands {

void install_session_commands(ipc::CommandTable& table);

}  // namespace lyceo::commands
