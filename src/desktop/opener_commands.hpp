#pragma once
// Installs the file commands: `list_openers` (looked up on the application's blocking pool),
// `resolve_app_path`, `copy_file_to`, `reveal_path`, the display-backend pair, and the two exports.
//
// Which pages may call them is the access check's to decide: only the application's own pages are
// granted them, never a remote page or an embedded tool interface.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace ipc {
class CommandTable;
}
namespace runtime {
class Runtime;
}

namespace file_openers {

inline constexpr std::string_view kNotChosenText = "The destination was not chosen in a save dialog";
inline constexpr std::string_view kNotRegularText = "The source is not a regular file";
inline constexpr std::string_view kOwnFileText = "The source is one of the program's own files";
inline constexpr std::string_view kOwnDestinationText = "The destination is among the program's own files";

// The body of `copy_file_to`: copies the regular file `from` (links resolved) over `to`. `to` must be
// a path the user chose in one of the program's save dialogs during this run, not yet used by another
// copy, and outside the program's own folders (data, configuration, cache, state, logs, runtime files,
// the executable's folder), whatever the dialog was answered with; `from` must be a regular file with
// contents of its own (not one the kernel makes up, such as a process's environment) outside the
// first of those folders. A page names both, and would otherwise read the account store, plant a file
// the program reads as its own, or replace a file the user's shell runs. The copy replaces the
// destination only once it is whole; it takes the source's permission bits, or 0600 in a folder
// closed to everybody else. Every failure is "Failed to copy file: " and the reason.
std::expected<void, std::string> copy_file_to(const framework::AppHandle& app, std::string_view from,
                                              std::string_view to);

void install_opener_commands(ipc::CommandTable& table, runtime::Runtime& rt);

}  // namespace file_openers
