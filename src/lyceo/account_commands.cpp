#include "lyceo/account_commands.hpp"

#include "lyceo/commands.hpp"
#include "lyceo/invitations.hpp"
#include "lyceo/password.hpp"
#include "lyceo/registration.hpp"

namespace lyceo::commands {

void install_student_account_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::lyceo_send_email_code>(&send_email_code);
  table.set_body<ipc::Cmd::lyceo_sign_up>(&sign_up);
  table.set_body<ipc::Cmd::lyceo_request_access>(&request_access);
  table.set_body<ipc::Cmd::lyceo_change_password>(&change_password);
  table.set_body<ipc::Cmd::lyceo_set_password>(&set_password);
  table.set_body<ipc::Cmd::lyceo_invites>(&invites);
}

}  // namespace lyceo::commands
