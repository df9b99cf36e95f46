#include "server/ssh_commands.hpp"

#include "ipc/command_table.hpp"
#include "server/commands.hpp"
#include "server/ssh.hpp"

namespace ssh {

void install_ssh_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::ssh_list>(
      [](ipc::AppHandle, ipc::Webview webview,
         std::shared_ptr<SshState> state) -> ipc::Fallible<std::vector<policy::SshConnection>> {
        return ssh_list(webview, *state);
      });
  table.set_body<ipc::Cmd::ssh_stop>(
      [](ipc::AppHandle, ipc::Webview webview, std::shared_ptr<SshState> state,
         std::string id) -> ipc::Fallible<policy::SshConnection> { return ssh_stop(webview, *state, id); });
  table.set_body<ipc::Cmd::ssh_start>([](ipc::AppHandle app, ipc::Webview webview,
                                         std::shared_ptr<SshState> state,
                                         policy::SshInput input) -> ipc::Fallible<policy::SshConnection> {
    // The user's profile folder; unknown when HOME is unset or not absolute.
    std::optional<std::filesystem::path> home;
    if (auto dir = app.path().home_dir())
      home = std::move(*dir);
    return ssh_start(webview, *state, std::move(input), home);
  });
}

}  // namespace ssh
