#pragma once
// Pieces shared by the logger's own files; not for other modules.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/mutex.hpp"
#include "logging/writer.hpp"

namespace logging::detail {

// The path of this start's log file: set once by init, read under its mutex by the excerpts (which
// hold it for the whole read, so two excerpts never run at once).
base::Mutex<std::optional<std::filesystem::path>>& log_path_cell();

// Installs the panic block over `file`: a base::panic hook and a terminate handler, each handing on
// to the one installed before.
void install_panic_block(SharedLogFile file);

// Appends the block (empty line, thread, source, backtrace), then forces the file to disk, when the
// file's mutex can be taken without waiting and is not poisoned; answers whether it wrote.
bool write_panic_block(const SharedLogFile& file, std::string_view thread, std::string_view source);

// Creates `dir` and its missing parents owner-only (0700), as the per-user folders of the desktop
// are; folders that exist keep their mode. Answers the system's error.
std::error_code create_owner_only_dirs(const std::filesystem::path& dir);

}  // namespace logging::detail
