#include "account/account_commands.hpp"

#include "account/account_state.hpp"
#include "account/commands.hpp"
#include "account/page_guard.hpp"
#include "base/secret.hpp"
#include "ipc/command_table.hpp"

namespace desktop_account {

void install_account_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::get_device_id>(
      [](ipc::AppHandle app, ipc::Webview webview) -> ipc::Fallible<std::string> {
        if (auto allowed = require_granted_own_page(webview, "get_device_id"); !allowed)
          return std::unexpected(std::move(allowed.error()));
        return get_device_id_command(app);
      });
  table.set_body<ipc::Cmd::save_gateway_token_if_current>(
      [](ipc::AppHandle app, ipc::Webview webview, std::string gateway_token,
         std::string expected_revision) -> ipc::Fallible<void> {
        if (auto allowed = require_granted_own_page(webview, "save_gateway_token_if_current"); !allowed) {
          base::wipe(gateway_token);
          return std::unexpected(std::move(allowed.error()));
        }
        return save_gateway_token_command(app, std::move(gateway_token), expected_revision);
      });
}

}  // namespace desktop_account
