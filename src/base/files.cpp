#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/random.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

FileError make_error(std::string_view op, const fs::path& path, int err) {
  FileErrorKind kind = FileErrorKind::io;
  if (err == ENOENT)
    kind = FileErrorKind::not_found;
  if (err == ELOOP)
    kind = FileErrorKind::symlink;
  return FileError{kind, std::error_code(err, std::generic_category()),
                   std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0)
        ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::string, FileError> read_fd(int fd, const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(make_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        FileError{FileErrorKind::not_regular, {}, "read " + path.string() + ": not a regular file"});
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(
        FileError{FileErrorKind::too_large, {}, "read " + path.string() + ": file is too large"});
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // The file may grow while we read: read one byte past the limit to notice.
  while (true) {
    if (done == out.size()) {
      if (out.size() > max_bytes)
        break;
      out.resize(std::min(out.size() + 4096, max_bytes + 1));
    }
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(make_error("read", path, errno));
    }
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  if (out.size() > max_bytes) {
    return std::unexpected(
        FileError{FileErrorKind::too_large, {}, "read " + path.string() + ": file is too large"});
  }
  return out;
}

}  // namespace

bool is_symlink(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<FileIdentity> file_identity(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool remove_if_same_file(const fs::path& path, const FileIdentity& identity) noexcept {
  // Between the look and the unlink another program could still take the path; what is closed here
  // is the common case of a later instance that replaced a socket while this one was running.
  const auto now = file_identity(path);
  return now && *now == identity && ::unlink(path.c_str()) == 0;
}

std::expected<void, FileError> atomic_replace(const fs::path& target, std::string_view data,
                                              const WriteOptions& options) {
  if (options.owner_only && base::is_symlink(target)) {
    return std::unexpected(
        FileError{FileErrorKind::symlink, {}, "write " + target.string() + ": refusing a symbolic link"});
  }
  fs::path temp = options.temp_path.value_or(fs::path(target.string() + "." + random_hex(8) + ".tmp"));
  mode_t mode = options.owner_only ? 0600 : options.mode;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0)
    return std::unexpected(make_error("create", temp, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(make_error(op, temp, err));
  };
  // The process umask must not loosen or tighten what the caller asked for.
  if (::fchmod(fd.get(), mode) != 0)
    return fail("chmod");
  if (!write_all(fd.get(), data))
    return fail("write");
  if (::fsync(fd.get()) != 0)
    return fail("sync");
  if (::close(fd.release()) != 0)
    return fail("close");
  if (options.before_rename && !options.before_rename()) {
    ::unlink(temp.c_str());
    return std::unexpected(
        FileError{FileErrorKind::changed, {}, "write " + target.string() + ": the file changed meanwhile"});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail("rename");
  fs::path dir = target.parent_path();
  if (dir.empty())
    dir = ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0)
    ::fsync(dir_fd.get());  // best effort: the rename itself has happened
  return {};
}

namespace {

FileError refused(FileErrorKind kind, std::string_view op, const fs::path& path, std::string_view why) {
  return FileError{kind, {}, std::string(op) + " " + path.string() + ": " + std::string(why)};
}

// Another user's file or folder, or one that group or others may write, is not ours to trust: it
// may have been put there, or changed, by someone else.
std::expected<void, FileError> check_owner(const struct stat& st, std::string_view op, const fs::path& path) {
  if (st.st_uid != ::geteuid())
    return std::unexpected(refused(FileErrorKind::untrusted, op, path, "owned by another user"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(refused(FileErrorKind::untrusted, op, path, "writable by group or others"));
  return {};
}

// mkdir's mode is filtered by the umask, which may also have taken the owner's own bits.
std::expected<void, FileError> make_missing_dirs(const fs::path& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0)
    return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_missing_dirs(parent); !made)
      return made;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  if (errno == EEXIST)
    return {};  // made meanwhile
  return std::unexpected(make_error("create", dir, errno));
}

// An existing folder of ours: never a link, never another user's; group and others lose any write
// access they had (and everything when `tighten`).
std::expected<void, FileError> settle_existing_dir(int fd, const fs::path& dir, bool tighten) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(make_error("stat", dir, errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(refused(FileErrorKind::not_regular, "create", dir, "not a folder"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(refused(FileErrorKind::untrusted, "create", dir, "owned by another user"));
  const mode_t want = tighten ? (st.st_mode & 07700) : (st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH));
  if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0)
    return std::unexpected(make_error("chmod", dir, errno));
  return {};
}

}  // namespace

std::expected<void, FileError> create_private_dir(const fs::path& dir, bool tighten) {
  if (base::is_symlink(dir))
    return std::unexpected(refused(FileErrorKind::symlink, "create", dir, "refusing a symbolic link"));
  if (auto made = make_missing_dirs(dir.parent_path()); !made)
    return made;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  if (errno != EEXIST)
    return std::unexpected(make_error("create", dir, errno));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP)
      return std::unexpected(refused(FileErrorKind::symlink, "create", dir, "refusing a symbolic link"));
    return std::unexpected(make_error("open", dir, errno));
  }
  return settle_existing_dir(fd.get(), dir, tighten);
}

std::expected<void, FileError> create_private_dirs_below(const fs::path& root, const fs::path& relative) {
  if (auto made = create_private_dir(root, true); !made)
    return made;
  Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (at.get() < 0)
    return std::unexpected(make_error("open", root, errno));
  fs::path reached = root;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".")
      continue;
    if (name == ".." || part.has_root_directory())
      return std::unexpected(refused(FileErrorKind::io, "create", reached / part, "outside its folder"));
    reached /= part;
    const bool made = ::mkdirat(at.get(), name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
      return std::unexpected(make_error("create", reached, errno));
    Fd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (next.get() < 0) {
      const int err = errno;
      struct stat lst {};
      // With O_DIRECTORY a link to a folder is reported as "not a folder".
      if (err == ELOOP ||
          (err == ENOTDIR && ::fstatat(at.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(lst.st_mode)))
        return std::unexpected(
            refused(FileErrorKind::symlink, "create", reached, "refusing a symbolic link"));
      if (err == ENOTDIR)
        return std::unexpected(refused(FileErrorKind::not_regular, "create", reached, "not a folder"));
      return std::unexpected(make_error("open", reached, err));
    }
    if (auto settled = settle_existing_dir(next.get(), reached, true); !settled)
      return settled;
    at = Fd(next.release());
  }
  return {};
}

std::expected<void, FileError> check_private_owner(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::unexpected(make_error("stat", path, errno));
  return check_owner(st, "open", path);
}

std::expected<void, FileError> write_private_file(const fs::path& target, std::string_view data) {
  return atomic_replace(target, data, WriteOptions{.owner_only = true});
}

std::expected<std::string, FileError> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer. Only regular files are
  // read, and for those the flag changes nothing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return std::unexpected(make_error("open", path, errno));
  return read_fd(fd.get(), path, max_bytes);
}

std::expected<std::string, FileError> read_private_file(const fs::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ELOOP) {
      return std::unexpected(
          FileError{FileErrorKind::symlink, {}, "open " + path.string() + ": refusing a symbolic link"});
    }
    return std::unexpected(make_error("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(make_error("stat", path, errno));
  if (S_ISREG(st.st_mode)) {
    if (auto trusted = check_owner(st, "open", path); !trusted)
      return std::unexpected(std::move(trusted.error()));
  }
  return read_fd(fd.get(), path, max_bytes);
}

}  // namespace base
