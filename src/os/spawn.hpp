#pragma once
// Starting a child process and keeping hold of it: the spawner thread every child starts from, the
// environment it is given, and the `Child` that contains, waits for and stops its whole tree. See
// os/process.hpp for what a started child gets.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/memory_cap.hpp"

namespace os {

// "No such file or directory (os error 2)": the operating system's text for an errno value.
std::string os_error_text(int error);

// --- Descriptors ---------------------------------------------------------------------------------

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// --- Environment ---------------------------------------------------------------------------------

// The environment a child starts with, built explicitly (names are unique; a later set wins).
class Environment {
 public:
  // A snapshot of this process's environment at the time of the call (first entry of a repeated
  // name wins, as getenv does; entries without "=" are skipped).
  static Environment inherit();
  Environment() = default;

  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::map<std::string, std::string, std::less<>>& entries() const noexcept { return entries_; }
  // "NAME=value" strings in name order.
  std::vector<std::string> to_strings() const;
  // Overwrites every value with zero bytes (the names stay): for an environment that carried secrets
  // once the child has its own copy.
  void wipe_values() noexcept;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// --- Exit status ---------------------------------------------------------------------------------

// How a child ended: an exit code, or the signal that killed it (never both).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const noexcept { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "Some(3)" or "None", the way status values appear in messages.
std::string format_optional(std::optional<int> value);
// "code=Some(3) signal=None".
std::string describe(const ExitStatus& status);

// --- Spawning ------------------------------------------------------------------------------------

struct SpawnOptions {
  std::filesystem::path program;                           // must be absolute
  std::vector<std::string> args;                           // after argv[0], which is the program path
  Environment environment;                                 // the child's whole environment
  std::optional<std::filesystem::path> working_directory;  // the shell's own when absent
  bool pipe_output = true;      // stdout and stderr as pipes; the null device otherwise
  bool pipe_input = false;      // stdin as a pipe (`Child::take_stdin`); the null device otherwise
  bool discard_stderr = false;  // with pipe_output: stderr goes to the null device
  std::optional<std::uint64_t> memory_limit;  // bytes, for the whole tree (best effort)
  // Where the child's cgroup goes; `default_cgroup_parent()` when absent. Tests point it elsewhere.
  std::optional<std::filesystem::path> cgroup_parent;
  // Every place a memory limit may go (see MemoryCapPlaces); when absent, `cgroup_parent` alone if
  // that is given, else `default_memory_cap_places()` with the XDG_RUNTIME_DIR of `environment`.
  std::optional<MemoryCapPlaces> memory_cap_places;
};

class Child;

// Starts the program. Fails with "program path must be absolute: {path}" or the operating system's
// text for a failed pipe, fork or exec ("No such file or directory (os error 2)"); nothing is left
// running after a failure.
std::expected<Child, std::string> spawn(const SpawnOptions& options);

// A started child. Moving is allowed; the other operations may be called from several threads at
// once. Dropping (or `release()`) kills whatever is left of the tree and reaps the child, the way a
// kill-on-close container behaves.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const noexcept;
  const Containment& containment() const noexcept;

  // The write end of the input pipe; empty after the first take or without `pipe_input`.
  UniqueFd take_stdin();
  // The read ends of the output pipes; empty after the first take or without pipes.
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // A descriptor that becomes readable once the child has exited (for event loops); -1 when the
  // kernel offers none. Owned by the Child.
  int exit_fd() const noexcept;

  // Has it exited? Never blocks. The status is kept once seen; later calls give it again. An ended
  // child is left a zombie until `release()` has killed what is left of its group, so that its
  // process-group id cannot pass to an unrelated process before that kill.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits up to `limit`; nullopt when it is still running then.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);
  std::expected<ExitStatus, std::string> wait();

  // SIGKILL to the whole tree (its cgroup, and its process group). Succeeds when nothing is left.
  std::expected<void, std::string> kill_tree();
  // Sends `signal` to the child's process group (for a polite SIGTERM).
  std::expected<void, std::string> signal_group(int signal);

  // Kills what is left of the tree, reaps the child and removes its cgroup. Idempotent.
  void release() noexcept;

  struct State;

 private:
  friend std::expected<Child, std::string> spawn(const SpawnOptions& options);
  explicit Child(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace os
