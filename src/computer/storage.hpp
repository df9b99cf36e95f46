#pragma once
// Private capture storage: the one way computer use creates, opens and replaces its sensitive files
// (the access settings, the history store and its preferences).
//
// For every file and folder it touches:
// - only the current user may open it: folders 0700, files 0600, and no POSIX access-control entries
//   (a default ACL inherited from the parent could otherwise widen access);
// - no component of its path is a symbolic link (checked without following links, from the
//   application's own data folder down once `set_own_root` named it, else up to the root);
// - a file is a regular file with exactly one name (no folder, no link, no second hard link), owned
//   by this user; one that group or others may write is not read.
//
// The module keeps no state but the own root and takes no lock; callers serialise their own use. Messages are
// the fixed sentences below; system errors are never shown, except that `read_private_file` keeps "not found"
// apart so callers can treat a missing file as "no settings yet".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "os/process.hpp"

namespace computer::storage {

inline constexpr std::string_view link_text = "Capture storage must not contain reparse points";
inline constexpr std::string_view inspect_path_text = "Could not inspect local capture storage";
inline constexpr std::string_view not_regular_text = "Capture storage must be an unlinked regular file";
inline constexpr std::string_view inspect_file_text = "Could not inspect local capture file";
inline constexpr std::string_view protect_text = "Could not protect local capture storage";
inline constexpr std::string_view create_dir_text = "Could not create private capture storage";
inline constexpr std::string_view access_text = "Could not access private capture storage";
inline constexpr std::string_view replace_text = "Could not replace local capture preferences";
inline constexpr std::string_view owner_text = "Capture storage must belong to this user alone";

// The application's own data folder: the link checks stop there, as the folders above it are not
// the application's. Set once at start-up; an empty path forgets it.
void set_own_root(const std::filesystem::path& root);
// `path` with the folders above the own root resolved (a path outside it is returned as it is), for
// an opener that refuses a link anywhere in the path it is given, as SQLite's no-follow open does.
std::filesystem::path resolve_above_own_root(const std::filesystem::path& path);

// Walks from `path` up through every parent to the own root (or the top when it is not below it):
// a missing component is fine (it is about to be made),
// a symbolic link is refused, and any other failure to look is "Could not inspect local capture
// storage".
std::expected<void, std::string> check_no_reparse(const std::filesystem::path& path);
// The open file is a regular file with one link.
std::expected<void, std::string> check_regular_file(int fd);
// Owner-only access for the file or folder at `path` (opened without following a link).
std::expected<void, std::string> protect_path(const std::filesystem::path& path);
// Makes sure `dir` exists (missing ancestors too, made 0700) and protects `dir` itself, also when it
// existed already.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);
// A protected regular file open for reading and writing; `create_new` demands that it does not exist
// yet, otherwise an existing file is opened with its content (never truncated). The file is protected
// before the caller writes a byte; after a failure it may stay on disk for the caller to delete.
std::expected<os::UniqueFd, std::string> create_private_file(const std::filesystem::path& path,
                                                             bool create_new);

struct ReadError {
  bool not_found = false;  // the file does not exist: no settings yet
  std::error_code code;    // the system error, when there is one
  std::string message;     // the refusal's sentence, or the system's text
};
// The file open for reading, after the path and regular-file checks.
std::expected<os::UniqueFd, ReadError> read_private_file(const std::filesystem::path& path);
// Moves `from` over `to` in one step and makes the move durable (the folder is synced).
std::expected<void, std::string> replace_private_file(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// The atomic save of a small file `target` in a private folder: the folder is made private, a new
// private temporary "." + `temp_base` + "-" + UUID + ".json" beside the target is written, synced,
// closed and moved over it; the temporary is removed whatever happens. `write_failed` is the caller's
// sentence for a failed write; a target without a parent folder answers `no_folder`.
std::expected<void, std::string> save_private_file(const std::filesystem::path& target,
                                                   std::string_view temp_base, std::string_view bytes,
                                                   std::string_view write_failed, std::string_view no_folder);
// Reads at most `limit` bytes of an open file; false when reading failed.
bool read_up_to(int fd, std::size_t limit, std::string& out);

// Writes all of `bytes` (retrying interrupted writes; a write that makes no progress fails) and
// flushes the file to disk.
bool write_all_and_sync(int fd, std::string_view bytes);
// Flushes a folder's entries (after a rename), ignoring failures.
void sync_folder(const std::filesystem::path& dir);

}  // namespace computer::storage
