// Private capture storage on Linux: lstat walks, O_NOFOLLOW opens, owner-only modes with no ACL
// entries, link counts, and rename followed by a folder sync.

#include "computer/storage.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "logging/logging.hpp"

namespace computer::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::computer::storage";

// Drops the access and default ACLs; a file system without them has none to drop.
bool strip_acls(int fd, bool is_dir) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (!is_dir && std::string_view(name) == "system.posix_acl_default")
      continue;
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
      return false;
  }
  return true;
}

std::expected<void, std::string> protect_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::fail(protect_text);
  const bool is_dir = S_ISDIR(st.st_mode);
  if (::fchmod(fd, is_dir ? 0700 : 0600) != 0)
    return base::fail(protect_text);
  if (!strip_acls(fd, is_dir))
    return base::fail(protect_text);
  return {};
}

}  // namespace

namespace {

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path())
    n = n.parent_path();  // "/a/b/" is "/a/b"
  return n;
}

std::atomic<std::shared_ptr<const fs::path>>& own_root_cell() {
  static std::atomic<std::shared_ptr<const fs::path>> cell;
  return cell;
}

}  // namespace

void set_own_root(const fs::path& root) {
  own_root_cell().store(root.empty() ? nullptr : std::make_shared<const fs::path>(normal(root)));
}

fs::path resolve_above_own_root(const fs::path& path) {
  const auto root = own_root_cell().load();
  if (!root)
    return path;
  const fs::path p = normal(path);
  const fs::path relative = p.lexically_relative(*root);
  if (relative.empty() || *relative.begin() == "..")
    return path;
  std::error_code ec;
  const fs::path real_root = fs::canonical(*root, ec);
  if (ec)
    return path;
  return relative == "." ? real_root : real_root / relative;
}

std::expected<void, std::string> check_no_reparse(const fs::path& path) {
  const auto root = own_root_cell().load();
  fs::path current = root ? normal(path) : path;
  for (;;) {
    if (!current.empty()) {
      struct stat st {};
      if (::lstat(current.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
          return base::fail(inspect_path_text);
      } else if (S_ISLNK(st.st_mode)) {
        return base::fail(link_text);
      }
    }
    // The folders above the application's own are the system's and the user's business: a home
    // folder on another disk is commonly reached through a link.
    if (root && current == *root)
      return {};
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current)
      return {};
    current = std::move(parent);
  }
}

std::expected<void, std::string> check_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::fail(inspect_file_text);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return base::fail(not_regular_text);
  // A file another user put in our folder is not ours, whatever it holds.
  if (st.st_uid != ::geteuid()) {
    LOG_WARN(kTarget, "A capture storage file owned by another user was refused");
    return base::fail(owner_text);
  }
  return {};
}

std::expected<void, std::string> protect_path(const fs::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return base::fail(protect_text);
  return protect_fd(fd.get());
}

std::expected<void, std::string> create_private_dir(const fs::path& dir) {
  if (auto ok = check_no_reparse(dir); !ok)
    return ok;
  // Missing folders are made 0700 whatever the umask; another user's folder is refused.
  if (auto made = base::create_private_dir(dir, true); !made) {
    if (made.error().kind == base::FileErrorKind::symlink)
      return base::fail(link_text);
    if (made.error().kind == base::FileErrorKind::untrusted)
      return base::fail(owner_text);
    return base::fail(create_dir_text);
  }
  os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return base::fail(protect_text);
  return protect_fd(fd.get());
}

std::expected<os::UniqueFd, std::string> create_private_file(const fs::path& path, bool create_new) {
  if (auto ok = check_no_reparse(path); !ok)
    return std::unexpected(ok.error());
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (create_new)
    flags |= O_EXCL;
  os::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd)
    return base::fail(access_text);
  if (auto ok = check_regular_file(fd.get()); !ok)
    return std::unexpected(ok.error());
  if (auto ok = protect_fd(fd.get()); !ok)
    return std::unexpected(ok.error());
  return fd;
}

std::expected<os::UniqueFd, ReadError> read_private_file(const fs::path& path) {
  if (auto ok = check_no_reparse(path); !ok)
    return std::unexpected(ReadError{.message = ok.error()});
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP)  // a link put in place after the walk
      return std::unexpected(ReadError{.message = std::string(link_text)});
    return std::unexpected(ReadError{.not_found = e == ENOENT,
                                     .code = std::error_code(e, std::generic_category()),
                                     .message = os::os_error_text(e)});
  }
  if (auto ok = check_regular_file(fd.get()); !ok)
    return std::unexpected(ReadError{.message = ok.error()});
  // Settings that group or others could have written are not the student's own.
  if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOG_WARN(kTarget, "A capture storage file writable by group or others was refused");
    return std::unexpected(ReadError{.message = std::string(owner_text)});
  }
  // Opened without waiting (a FIFO must not hang the open); reads block as usual.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0)
    (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::expected<void, std::string> replace_private_file(const fs::path& from, const fs::path& to) {
  if (auto ok = check_no_reparse(from); !ok)
    return ok;
  if (auto ok = check_no_reparse(to); !ok)
    return ok;
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::fail(replace_text);
  sync_folder(to.parent_path().empty() ? fs::path(".") : to.parent_path());
  return {};
}

std::expected<void, std::string> save_private_file(const fs::path& target, std::string_view temp_base,
                                                   std::string_view bytes, std::string_view write_failed,
                                                   std::string_view no_folder) {
  if (!target.has_parent_path())
    return base::fail(no_folder);
  const fs::path dir = target.parent_path();
  if (auto ok = create_private_dir(dir); !ok)
    return ok;
  const fs::path temp = dir / ("." + std::string(temp_base) + "-" + base::uuid_v4() + ".json");
  struct RemoveTemp {
    const fs::path& p;
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  } remove_temp{temp};
  auto fd = create_private_file(temp, true);
  if (!fd)
    return std::unexpected(fd.error());
  if (!write_all_and_sync(fd->get(), bytes))
    return base::fail(write_failed);
  fd->reset();
  return replace_private_file(temp, target);
}

bool read_up_to(int fd, std::size_t limit, std::string& out) {
  out.clear();
  char buffer[8192];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all_and_sync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0;
}

void sync_folder(const fs::path& dir) {
  os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd)
    (void)::fsync(fd.get());
}

}  // namespace computer::storage
