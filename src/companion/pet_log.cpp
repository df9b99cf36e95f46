#include "companion/pet_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/files.hpp"

namespace companion_window {

namespace fs = std::filesystem;

PetLogFlags flags_of(const PetState& state) {
  return PetLogFlags{.lease = !state.lease.empty(),
                     .payload = state.payload.has_value(),
                     .voice = state.payload && state.payload->voice && state.payload->voice->active,
                     .expanded = state.expanded};
}

std::string pet_log_line(base::WallTime wall, std::uint64_t pid, PetLogEvent event,
                         const PetLogFlags& flags) {
  const auto since = wall.time_since_epoch();
  const std::uint64_t millis =
      since.count() < 0 ? 0
                        : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format("{} pid={} event={} lease={} payload={} voice={} expanded={}\n", millis, pid,
                     diagnostics::event_name(event), b(flags.lease), b(flags.payload), b(flags.voice),
                     b(flags.expanded));
}

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::expected<void, std::error_code> append(const fs::path& file, std::string_view line) {
  // Owner-only and never through a link, like the main log: it tells what the student did.
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0)
    return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    const std::error_code refused = std::make_error_code(std::errc::permission_denied);
    ::close(fd);
    return std::unexpected(refused);
  }
  std::size_t done = 0;
  std::error_code failure;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      failure = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    done += std::size_t(n);
  }
  if (::close(fd) != 0 && !failure && errno != EINTR)
    failure = last_error();
  if (failure)
    return std::unexpected(failure);
  return {};
}

}  // namespace

std::expected<void, std::error_code> pet_log(PetLogState& table, const fs::path& dir, PetLogEvent event,
                                             const PetLogFlags& flags, base::SteadyTime now,
                                             base::WallTime wall) {
  if (auto it = table.last_attempt.find(event); it != table.last_attempt.end()) {
    const auto since = now > it->second ? now - it->second : base::SteadyTime::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(since) < pet_log_throttle)
      return {};
  }
  // Stored before any file work, so a failed attempt also starts the five seconds.
  table.last_attempt[event] = now;
  std::error_code ec;
  if (auto made = base::create_private_dir(dir, false); !made)
    return std::unexpected(made.error().code ? made.error().code
                                             : std::make_error_code(std::errc::permission_denied));
  const std::string line = pet_log_line(wall, std::uint64_t(::getpid()), event, flags);
  const fs::path current = dir / pet_log_file;
  struct stat st {};
  if (::lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      std::uintmax_t(st.st_size) + line.size() > pet_log_limit) {
    fs::rename(current, dir / pet_log_previous_file, ec);
    if (ec)
      return std::unexpected(ec);
  }
  return append(current, line);
}

void log_event(const framework::AppHandle& app, PetLogEvent event) {
  // Held, and not required: the watchdog and the sync command log after their waits, when a quit may
  // have cleared the application's states; there is then nothing left to log for.
  const auto s = held_states(app);
  if (s == nullptr)
    return;
  PetLogFlags flags;
  if (auto pet = s->pet.lock())
    flags = flags_of(**pet);
  auto dir = app.path().app_log_dir();
  if (!dir)
    return;
  auto table = s->pet_log.lock();
  if (!table)
    return;
  auto time = clock();
  if (!pet_log(**table, *dir, event, flags, time->steady_now(), time->wall_now()))
    std::fprintf(stderr, "%s%s\n", diagnostics::write_failed_prefix.data(),
                 std::string(diagnostics::event_name(event)).c_str());
}

}  // namespace companion_window
