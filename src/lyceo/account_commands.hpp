#pragma once
// The edition's session commands of the student's account: the registration (`lyceo_send_email_code`,
// `lyceo_sign_up`, `lyceo_request_access`), the password (`lyceo_change_password`,
// `lyceo_set_password`) and the invitation graph (`lyceo_invites`).

#include "ipc/command_table.hpp"

namespace lyceo::commands {

void install_student_account_commands(ipc::CommandTable& table);

}  // namespace lyceo::commands
