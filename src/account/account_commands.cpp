#include "account/account_commands.hpp"

#include "account/account_state.hpp"
#include "account/commands.hpp"
#include "ipc/command_table.hpp"

namespace desktop_account {

void install_account_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::get_device_id>(
      [](ipc::AppHandle app) -> ipc::Fallible<std::string> { return get_device_id_command(app); });
  table.set_body<ipc::Cmd::save_gateway_token_if_current>(
      [](ipc::AppHandle app, std::string gateway_token,
         std::string expected_revision) -> ipc::Fallible<void> {
        return save_gateway_token_command(app, std::move(gateway_token), expected_revision);
      });
}

}  // namespace desktop_account
