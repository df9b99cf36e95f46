#include "base/child_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace base {

namespace {
constexpr std::string_view kPrivateNames[] = {"BREVARO_DRIVER_SOCKET"};
}  // namespace

std::span<const std::string_view> private_environment_names() noexcept {
  return kPrivateNames;
}

bool is_private_environment_entry(std::string_view entry) noexcept {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(std::begin(kPrivateNames), std::end(kPrivateNames), name) != std::end(kPrivateNames);
}

std::vector<std::string> child_environment(char* const* envp) {
  std::vector<std::string> out;
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    if (!is_private_environment_entry(*e))
      out.emplace_back(*e);
  }
  return out;
}

// Raw system calls and no sanitizer hooks: a child that still shares its parent's memory calls this.
__attribute__((no_sanitize("address", "thread", "undefined"))) void close_descriptors_on_exec() noexcept {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  // Kernels before 5.11: every possible descriptor, one by one.
  struct rlimit files {};
  long max_fd = 65536;
  if (::syscall(SYS_getrlimit, RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    max_fd = files.rlim_cur < (1u << 20) ? static_cast<long>(files.rlim_cur) : (1L << 20);
  for (long fd = 3; fd < max_fd; ++fd)
    ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

std::expected<pid_t, int> start_program(const ProgramStart& start) {
  std::vector<std::string> args = start.argv;
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (const auto& entry : start.environment) {
    if (!is_private_environment_entry(entry))
      env.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(rc);
  const int wanted[3] = {start.stdin_fd, start.stdout_fd, start.stderr_fd};
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    rc = wanted[target] < 0 ? ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                                 target == 0 ? O_RDONLY : O_WRONLY, 0)
                            : ::posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
  }
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0)
    rc = ::posix_spawn(&pid, start.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // The copies may hold secrets handed to the child (a helper's token): not left in freed memory.
  for (auto& e : env)
    std::fill(e.begin(), e.end(), '\0');
  if (rc != 0)
    return std::unexpected(rc);
  return pid;
}

}  // namespace base
