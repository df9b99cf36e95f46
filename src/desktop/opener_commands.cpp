#include "desktop/opener_commands.hpp"

#include "desktop/commands.hpp"
#include "desktop/opener_list.hpp"
#include "ipc/command_table.hpp"

namespace file_openers {

void install_opener_commands(ipc::CommandTable& table, runtime::Runtime& rt) {
  table.set_body<ipc::Cmd::list_openers>(
      [&rt](ipc::AppHandle, std::string path) -> runtime::Task<ipc::Fallible<std::vector<OpenerApp>>> {
        return list_openers(rt, std::move(path));
      });
}

}  // namespace file_openers
