#pragma once
// Installs the file commands: `list_openers` (looked up on the application's blocking pool),
// `resolve_app_path`, `copy_file_to`, `reveal_path`, the display-backend pair, and the two exports.
//
// Which pages may call them is the access check's to decide: only the application's own pages are
// granted them, never a remote page or an embedded tool interface.

namespace ipc {
class CommandTable;
}
namespace runtime {
class Runtime;
}

namespace file_openers {

void install_opener_commands(ipc::CommandTable& table, runtime::Runtime& rt);

}  // namespace file_openers
