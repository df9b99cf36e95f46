#pragma once
// Files the shell writes and reads: atomic replace, owner-only files and folders, bounded reads.

#include <sys/types.h>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

enum class FileErrorKind {
  not_found,
  too_large,  // a bounded read met a file over its limit
  symlink,    // a private path is (or runs through) a symbolic link
  not_regular,
  io,
  changed,    // the check before the rename refused: the target changed under the writer
  untrusted,  // a private file or folder that another user owns, or that group or others may write
};

struct FileError {
  FileErrorKind kind;
  std::error_code code;  // the system error where there is one
  std::string message;   // "<operation> <path>: <reason>", no file content
};

struct WriteOptions {
  // Our own files are owner-only; only a file the user chose to write elsewhere takes another mode.
  mode_t mode = 0600;
  // Refuse to write through a symbolic link at the target and create the file 0600 (mode ignored).
  bool owner_only = false;
  // Where the temporary file goes; by default "<target>.<random>.tmp" beside the target.
  std::optional<std::filesystem::path> temp_path;
  // Asked once the temporary file is complete, just before the rename. False abandons the write (the
  // temporary is removed, the error is `changed`): a writer that merges its change into a file another
  // program also writes checks here that the file is still the one it read.
  std::function<bool()> before_rename;
};

// Writes `data` to a temporary file beside `target`, flushes and syncs it, renames it over `target`,
// then syncs the folder. On any failure the old file is kept as it was and the temporary is removed.
std::expected<void, FileError> atomic_replace(const std::filesystem::path& target, std::string_view data,
                                              const WriteOptions& options = {});

// Creates the folder (and missing parents) with mode 0700 for the new ones, whatever the umask;
// refuses when the folder itself is a symbolic link, not a folder, or owned by another user. An
// existing folder keeps its mode unless `tighten`.
std::expected<void, FileError> create_private_dir(const std::filesystem::path& dir, bool tighten = true);

// Creates `root` as create_private_dir does, then each folder of `relative` below it, one component
// at a time and never through a symbolic link: every one must be a folder of this user, and is left
// 0700. The folders above `root` are not looked at (they may well be links, such as a home folder on
// another disk). `relative` must not climb out of `root`.
std::expected<void, FileError> create_private_dirs_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& relative);

// Whether the file or folder at `path` (a link itself unless `follow`) may be trusted as ours: owned by
// this user and not writable by group or others. A missing path is not_found.
std::expected<void, FileError> check_private_owner(const std::filesystem::path& path, bool follow = false);

// Atomically writes an owner-only (0600) file; refuses when the target is a symbolic link.
std::expected<void, FileError> write_private_file(const std::filesystem::path& target, std::string_view data);

// Reads a whole regular file of at most `max_bytes` bytes (too_large otherwise).
std::expected<std::string, FileError> read_file_bounded(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// Like read_file_bounded, but refuses a symbolic link at `path` (for private files), and a file that
// another user owns or that group or others may write (untrusted).
std::expected<std::string, FileError> read_private_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// True when `path` itself is a symbolic link (not followed).
bool is_symlink(const std::filesystem::path& path) noexcept;

// Which file a path names: its device and inode (of the path itself, a link not followed).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at `path`; nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;
// Removes `path` only while it still names the file `identity` was taken of, so that a program that
// bound (or made) the path since keeps it. True when it removed the path.
bool remove_if_same_file(const std::filesystem::path& path, const FileIdentity& identity) noexcept;

}  // namespace base
