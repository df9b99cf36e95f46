#include "desktop/commands.hpp"
#include "desktop/windows.hpp"
#include "ipc/command_table.hpp"

namespace windows {

void install_window_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::reveal_main_window>([](ipc::AppHandle app) { reveal_main_window(app); });
  table.set_body<ipc::Cmd::new_window>(
      [](ipc::AppHandle app, std::optional<std::string> dir) -> runtime::Task<ipc::Fallible<void>> {
        return new_window(std::move(app), std::move(dir));
      });
}

}  // namespace windows
