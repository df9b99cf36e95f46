#pragma once
// Installs the body of `list_openers`, which looks the list up on the application's blocking pool.

namespace ipc {
class CommandTable;
}
namespace runtime {
class Runtime;
}

namespace file_openers {

void install_opener_commands(ipc::CommandTable& table, runtime::Runtime& rt);

}  // namespace file_openers
