#include "desktop/opener_commands.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/random.hpp"

#include "desktop/app_path.hpp"
#include "desktop/commands.hpp"
#include "desktop/file_export.hpp"
#include "desktop/inline_commands.hpp"
#include "desktop/opener_list.hpp"
#include "ipc/command_table.hpp"
#include "os/process.hpp"
#include "plugins/dialog.hpp"

namespace file_openers {

namespace fs = std::filesystem;
using inline_commands::has_nul;
using inline_commands::kNulInPathText;
using ipc::AppHandle;
using ipc::Cmd;
using ipc::Fallible;

namespace {

// The folders the program keeps its own files in: its data (the account store and every student's
// folders among them), configuration, cache, state, logs and runtime files. Links in them are resolved,
// as they are in the path they are compared with. A copy may go into none of these nor beside the
// executable (the local service program lives there), and may come from none of the first.
std::vector<fs::path> own_folders(const framework::AppHandle& app, bool with_executable) {
  const framework::PathResolver& paths = app.path();
  std::vector<fs::path> out;
  auto add = [&](const std::expected<fs::path, std::string>& folder) {
    if (!folder)
      return;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(*folder, ec);
    out.push_back(ec ? folder->lexically_normal() : resolved);
  };
  add(paths.app_data_dir());
  add(paths.app_local_data_dir());
  add(paths.app_config_dir());
  add(paths.app_cache_dir());
  if (auto logs = paths.app_log_dir()) {
    add(*logs);
    add(logs->parent_path());  // the state folder the logs sit in
  }
  if (auto rt = paths.runtime_dir())
    add(*rt / paths.identifier());
  if (with_executable) {
    add(paths.executable_dir());
    add(paths.resource_dir());
  }
  return out;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// File systems whose files the kernel makes up as they are read: they say "regular file" with a size
// of 0 (a process's environment, its memory maps), so a copy of one is either empty or a snapshot of
// something that is no document.
bool is_synthetic_file_system(int fd) {
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0)
    return false;
  static constexpr unsigned long kSynthetic[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0xcafe4a11,  // bpf
      0xde5e81e4,  // efivarfs
      0x62656570,  // configfs
      0x6165676c,  // pstore
      0x65735543,  // fusectl
  };
  const auto type = static_cast<unsigned long>(fs_info.f_type);
  return std::ranges::find(kSynthetic, type) != std::end(kSynthetic);
}

std::expected<void, std::string> system_error(int error) {
  return std::unexpected(os::os_error_text(error));
}

// The folder `path` (absolute, its links already resolved), opened without following a link in any of
// its components: one swapped in for a folder after `path` was judged is refused, not followed. The
// handle only names the folder (O_PATH), so a folder one may write in but not list still serves.
std::expected<os::UniqueFd, int> open_folder_without_links(const fs::path& path) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0)
    return os::UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS)
    return std::unexpected(errno);
  // A kernel without openat2: one component at a time, none of them a link.
  os::UniqueFd at(::open("/", kFlags));
  if (!at)
    return std::unexpected(errno);
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".")
      continue;
    os::UniqueFd next(::openat(at.get(), part.c_str(), kFlags | O_NOFOLLOW));
    if (!next) {
      struct stat link {};
      // With O_DIRECTORY a link is reported as "not a folder".
      if (errno == ENOTDIR && ::fstatat(at.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode))
        return std::unexpected(ELOOP);
      return std::unexpected(errno);
    }
    at = std::move(next);
  }
  return at;
}

// Where the open `fd` is, as the kernel has it: the place that was opened, not the path asked for.
std::optional<fs::path> place_of(int fd) {
  std::error_code ec;
  fs::path place = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !place.is_absolute())
    return std::nullopt;
  return place;
}

// Copies the open regular file `source` to a new file in the open `folder` and renames it over `name`
// there, so that a copy that fails part-way leaves whatever was there; every step names the folder by
// its handle, so it cannot be moved under the copy. The copy takes the source's permission bits,
// except in a folder closed to everybody else (one like ours), where it is 0600.
std::expected<void, std::string> copy_replacing(int source, mode_t source_mode, int folder,
                                                const std::string& name) {
  struct stat folder_info {};
  if (::fstat(folder, &folder_info) != 0)
    return system_error(errno);
  const bool private_folder = folder_info.st_uid == ::geteuid() && (folder_info.st_mode & 077) == 0;
  const mode_t mode = private_folder ? 0600 : (source_mode & 0777);
  // A short name of its own, so that a chosen name near the length limit can still be replaced.
  const std::string temp = "." + base::random_hex(8) + ".copy.tmp";
  os::UniqueFd out(
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out)
    return system_error(errno);
  auto abandon = [&](int error) {
    out.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return system_error(error);
  };
  for (;;) {
    const ssize_t n = ::copy_file_range(source, nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0)
      continue;
    if (n == 0)
      break;
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      return abandon(errno);
    // Across file systems where the kernel cannot copy by itself: through a buffer.
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t got = ::read(source, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return abandon(errno);
      if (got == 0)
        break;
      for (ssize_t put = 0; put < got;) {
        const ssize_t w = ::write(out.get(), buffer.data() + put, static_cast<std::size_t>(got - put));
        if (w < 0 && errno == EINTR)
          continue;
        if (w < 0)
          return abandon(errno);
        put += w;
      }
    }
    break;
  }
  // Whatever the umask made of it.
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
    return abandon(errno);
  if (::close(out.release()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return system_error(error);
  }
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return system_error(error);
  }
  if (os::UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    (void)::fsync(dir.get());  // best effort: the rename itself has happened
  return {};
}

// The place a copy to `chosen` lands: a link in its place is followed (a dangling one too, as an
// open for writing would), and links in the folders above it are resolved.
std::expected<fs::path, std::string> landing_place(fs::path chosen) {
  std::error_code ec;
  for (int links = 0; fs::is_symlink(fs::symlink_status(chosen, ec)); ++links) {
    if (links == 40)
      return std::unexpected(os::os_error_text(ELOOP));
    const fs::path next = fs::read_symlink(chosen, ec);
    if (ec)
      return std::unexpected(os::os_error_text(ec.value()));
    chosen = next.is_absolute() ? next : chosen.parent_path() / next;
  }
  fs::path target = fs::weakly_canonical(chosen, ec);
  if (ec)
    return std::unexpected(os::os_error_text(ec.value()));
  if (!target.has_filename())
    return std::unexpected(std::string(file_export::kNotAFilePathText));
  return target;
}

runtime::Task<Fallible<std::vector<OpenerApp>>> refused_lookup() {
  co_return std::unexpected(std::string(kNulInPathText));
}

}  // namespace

std::expected<void, std::string> copy_file_to(const framework::AppHandle& app, std::string_view from,
                                              std::string_view to) {
  auto fail = [](std::string_view why) {
    return std::unexpected("Failed to copy file: " + std::string(why));
  };
  if (has_nul(from) || has_nul(to))
    return fail(kNulInPathText);
  // A page names both paths; only a destination the user picked in a save dialog is its to write,
  // and only once (see below).
  if (!plugins::dialog::chosen_for_saving(app, to))
    return fail(kNotChosenText);
  std::error_code ec;
  // Where the file would land, through a link at the destination or above it.
  auto landing = landing_place(fs::path(to));
  if (!landing)
    return fail(landing.error());
  const fs::path& target = *landing;
  // A dialog may be answered with a place among the program's own files, where a copy would become
  // a store or a setting the program then reads as its own. The folder is judged by what was
  // opened: a folder of someone else's that is swapped for a link to one of ours meanwhile is
  // refused by the open, and the copy is made through the handle, never through the path again.
  auto among_own = [&](const fs::path& place, bool with_executable) {
    for (const fs::path& folder : own_folders(app, with_executable))
      if (is_within(place, folder))
        return true;
    return false;
  };
  if (among_own(target, true))
    return fail(kOwnDestinationText);
  auto into = open_folder_without_links(target.parent_path());
  if (!into)
    return fail(os::os_error_text(into.error()));
  const auto into_place = place_of(into->get());
  if (!into_place || among_own(*into_place / target.filename(), true))
    return fail(kOwnDestinationText);
  // The source the same way: its folder opened without links, the file itself without following one.
  const fs::path source = fs::canonical(fs::path(from), ec);
  if (ec)
    return fail(os::os_error_text(ec.value()));
  if (among_own(source, false) || !source.has_filename())
    return fail(kOwnFileText);
  auto from_folder = open_folder_without_links(source.parent_path());
  if (!from_folder)
    return fail(os::os_error_text(from_folder.error()));
  // Opened once, and judged by what was opened: a fifo does not hold the call up, and a file swapped
  // in after the checks is not the one copied.
  os::UniqueFd in(::openat(from_folder->get(), source.filename().c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!in)
    return fail(errno == ELOOP ? std::string(kNotRegularText) : os::os_error_text(errno));
  const auto source_place = place_of(in.get());
  if (!source_place || among_own(*source_place, false))
    return fail(kOwnFileText);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0)
    return fail(os::os_error_text(errno));
  if (!S_ISREG(info.st_mode) || is_synthetic_file_system(in.get()))
    return fail(kNotRegularText);
  // The choice was for one copy, not for whatever the page writes there later; a refused request
  // leaves it for the copy the user meant. Of two copies at once, one gets it.
  if (!plugins::dialog::take_chosen_for_saving(app, to))
    return fail(kNotChosenText);
  if (auto copied = copy_replacing(in.get(), info.st_mode, into->get(), target.filename().string()); !copied)
    return fail(copied.error());
  return {};
}

void install_opener_commands(ipc::CommandTable& table, runtime::Runtime& rt) {
  table.set_body<Cmd::list_openers>(
      [&rt](AppHandle, std::string path) -> runtime::Task<Fallible<std::vector<OpenerApp>>> {
        if (has_nul(path))
          return refused_lookup();
        return list_openers(rt, std::move(path));
      });
  table.set_body<Cmd::resolve_app_path>(
      [](std::string name) -> std::optional<std::string> { return os::windows::resolve_app_path(name); });
  table.set_body<Cmd::copy_file_to>([](AppHandle app, std::string from, std::string to) -> Fallible<void> {
    return copy_file_to(app, from, to);
  });
  table.set_body<Cmd::reveal_path>([](AppHandle app, std::string path) -> Fallible<void> {
    if (has_nul(path))
      return std::unexpected("Failed to reveal path: " + std::string(kNulInPathText));
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec)
      return std::unexpected("Cannot find the file: " + os::os_error_text(ec.value()));
    // No file manager here can select an item, so its folder is opened.
    const fs::path folder = fs::is_directory(canonical, ec) ? canonical : canonical.parent_path();
    if (auto shown = inline_commands::open_with_default(app, folder, std::nullopt); !shown)
      return std::unexpected("Failed to reveal path: " + shown.error());
    return {};
  });
  // No display-backend preference exists on this platform: nothing is read or kept.
  table.set_body<Cmd::get_display_backend>(
      []() -> std::optional<LinuxDisplayBackend> { return std::nullopt; });
  table.set_body<Cmd::set_display_backend>(
      [](AppHandle, LinuxDisplayBackend) -> Fallible<void> { return {}; });
  file_export::install_export_commands(table);
}

}  // namespace file_openers
