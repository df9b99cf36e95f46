// The processes behind the desktop's windows, read from /proc.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_x11/x11_desktop.hpp"

#include "base/text.hpp"
#include "os/process.hpp"

namespace os::x11 {

namespace {

namespace desk = os::desktop;

// 100-ns units from 1601-01-01 to 1970-01-01 (UTC).
constexpr std::uint64_t units_1601_to_1970 = 116444736000000000ULL;
constexpr std::uint64_t units_per_second = 10000000ULL;

// The whole of a small file of /proc under `dir`; none when it cannot be read.
std::optional<std::string> read_small(int dir, const char* name) {
  os::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20))
      return std::nullopt;
  }
  return out;
}

struct StatLine {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// The state (field 3) and start time (field 22) of a /proc/PID/stat line. The command name (field 2)
// may hold spaces and parentheses, so the fields are counted from its last ')'.
std::optional<StatLine> parse_stat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  StatLine out;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    if (rest.empty())
      break;
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    ++field;
    if (field == 3)
      out.state = token.empty() ? '?' : token.front();
    if (field == 22) {
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out.start_ticks);
      if (ec != std::errc{} || ptr != token.data() + token.size())
        return std::nullopt;
      return out;
    }
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t start_time_units(std::uint64_t boot_seconds, std::uint64_t ticks,
                               std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0)
    ticks_per_second = 100;
  const std::uint64_t whole = ticks / ticks_per_second;
  const std::uint64_t part = ticks % ticks_per_second;
  return units_1601_to_1970 + (boot_seconds + whole) * units_per_second +
         part * units_per_second / ticks_per_second;
}

std::optional<std::uint64_t> boot_time() {
  os::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0)
    return std::nullopt;
  auto text = read_small(proc.get(), "stat");
  if (!text)
    return std::nullopt;
  // The boot time is whole seconds, so two readings of one process's start agree: the start is
  // compared for equality to tell a process from a later one with the same id.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with("btime ")) {
      line.remove_prefix(6);
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec == std::errc{})
        return value;
      return std::nullopt;
    }
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::expected<desk::ProcessInfo, desk::ProcessError> read_process(desk::ProcessId pid) {
  if (pid == 0)
    return std::unexpected(desk::ProcessError::cannot_open);
  const std::string path = "/proc/" + std::to_string(pid);
  // Everything is read through one handle on the process's folder, so a later process that takes the
  // same id cannot lend it its answers half-way.
  os::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return std::unexpected(desk::ProcessError::cannot_open);
  desk::ProcessInfo info;
  const auto stat_text = read_small(dir.get(), "stat");
  const auto stat = stat_text ? parse_stat(*stat_text) : std::nullopt;
  if (!stat) {
    // The folder stays open after the process is reaped; its files then read nothing.
    info.exited = true;
  } else {
    info.exited = stat->state == 'Z' || stat->state == 'X' || stat->state == 'x';
    if (auto boot = boot_time())
      info.created =
          start_time_units(*boot, stat->start_ticks, static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
  }
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir.get(), "exe", target.data(), target.size());
    if (n < 0) {
      // Another user's processes keep their executables to themselves.
      if (errno == EACCES || errno == EPERM)
        return std::unexpected(desk::ProcessError::cannot_open);
      // An ended process has no executable any more; it still answers that it ended.
      if (info.exited) {
        info.image_path.clear();
        info.image_path_valid = true;
        return info;
      }
      return std::unexpected(desk::ProcessError::no_image_path);
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() >= (1u << 16))
      return std::unexpected(desk::ProcessError::no_image_path);
    target.resize(target.size() * 2);
  }
  info.image_path_valid = base::utf8_valid(target);
  info.image_path = std::move(target);
  return info;
}

}  // namespace os::x11
