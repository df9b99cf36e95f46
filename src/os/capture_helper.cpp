// The capture helper's launch.

#include "os/capture_helper.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace os::capture_helper {
namespace fs = std::filesystem;

namespace {

std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

std::optional<fs::path>& configured() {
  static std::optional<fs::path> dir;
  return dir;
}

std::optional<fs::path>& configured_helper() {
  static std::optional<fs::path> program;
  return program;
}

}  // namespace

void set_helper_program(std::optional<fs::path> program) {
  std::lock_guard lock(config_mutex());
  configured_helper() = std::move(program);
}

std::optional<fs::path> helper_program() {
  std::lock_guard lock(config_mutex());
  return configured_helper();
}

Plan helper_plan(const fs::path& program,
                 const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  Plan out;
  out.program = program;
  out.working_directory = program.parent_path();
  for (std::string_view name : helper_variables) {
    if (auto value = lookup(name); value && !value->empty())
      out.environment.set(std::string(name), std::move(*value));
  }
  if (!out.environment.contains("XAUTHORITY")) {
    if (auto home = lookup("HOME"); home && home->starts_with('/'))
      out.environment.set("XAUTHORITY", (fs::path(*home) / ".Xauthority").string());
  }
  return out;
}

Plan helper_plan(const fs::path& program) {
  return helper_plan(program, [](std::string_view name) -> std::optional<std::string> {
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr)
      return std::nullopt;
    return std::string(value);
  });
}

void set_system_directory(std::optional<fs::path> dir) {
  std::lock_guard lock(config_mutex());
  configured() = std::move(dir);
}

std::optional<fs::path> system_directory() {
  std::lock_guard lock(config_mutex());
  return configured();
}

fs::path temp_directory() {
  if (const char* t = ::getenv("TMPDIR"); t != nullptr && t[0] == '/')
    return fs::path(t);
  return fs::path("/tmp");
}

std::expected<Plan, PlanError> plan(const std::optional<fs::path>& system_dir, std::string encoded_command) {
  if (!system_dir || system_dir->empty() || system_dir->native().size() > max_system_directory_chars)
    return std::unexpected(PlanError::no_system_directory);
  fs::path dir = *system_dir;
  // A trailing separator names the same folder; its parent is the one above it.
  if (!dir.has_filename())
    dir = dir.parent_path();
  const fs::path root = dir.parent_path();
  if (root.empty() || root == dir)
    return std::unexpected(PlanError::no_system_root);
  Plan out;
  out.program = dir / std::string(program_below_system);
  out.args = {"-NoLogo", "-NoProfile",      "-NonInteractive",
              "-MTA",    "-EncodedCommand", std::move(encoded_command)};
  out.environment.set("SystemRoot", root.string());
  out.environment.set("WINDIR", root.string());
  out.environment.set("PATH", dir.string());
  out.environment.set("TEMP", temp_directory().string());
  out.environment.set("TMP", temp_directory().string());
  return out;
}

std::expected<Child, std::string> start(const Plan& plan) {
  SpawnOptions options;
  options.program = plan.program;
  options.args = plan.args;
  options.environment = plan.environment;
  options.working_directory = plan.working_directory;
  options.pipe_input = true;
  options.pipe_output = true;
  options.discard_stderr = true;
  return spawn(options);
}

bool write_all(int fd, std::string_view bytes) {
  // SIGPIPE is held back on this thread for the write; one raised by it is taken off again.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool ok = true;
  bool broken = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    if (n == 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

}  // namespace os::capture_helper
