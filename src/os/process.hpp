#pragma once
// Child processes on Linux: start a program without a shell, keep its whole tree contained, read its
// output line by line, and stop it.
//
// What a started child gets:
// - the program by absolute path and an argument vector (never a shell), and exactly the environment
//   the caller built (an `Environment`; the shell's own environment is never modified), less the
//   variables that belong to the shell alone (`base::private_environment_names()`: the driver's socket);
// - its own process group, so the whole tree can be signalled at once;
// - no descriptor of the shell except the three standard ones (stdin is the null device, stdout and
//   stderr are pipes or the null device);
// - signal dispositions and mask reset to the defaults;
// - a parent-death signal (SIGKILL): all children start from one long-lived spawner thread,
//   because the kernel delivers that signal when the starting *thread* ends, not the process;
// - when a memory limit is asked for, a cgroup v2 of its own with `memory.max`, joined before the
//   program runs, so the limit covers every descendant together; where v2 cannot hold it, a group of
//   the cgroup v1 memory hierarchy, or a transient user scope of the session's service manager (see
//   MemoryCapPlaces). That is best effort: where the system offers none of them the child runs without
//   it and `Child::containment()` says why.
//
// Nothing else in the process may reap our children: do not ignore SIGCHLD.
//
// Blocking calls only; the async layers wrap them (the pidfd and the pipe descriptors can be
// watched by an event loop).

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// --- Memory cap ----------------------------------------------------------------------------------

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The share of physical memory the local service and its descendants may use together: the whole
// memory up to 4 GiB, at least 4 GiB, and 60 % (of the total rounded down to tens) above that. A total
// below 1 GiB is not believable: "implausible physical memory {n}".
std::expected<std::uint64_t, std::string> memory_cap_for(std::uint64_t total_physical_bytes);

// Total physical memory of the machine (sysinfo), in bytes.
std::expected<std::uint64_t, std::string> total_physical_memory();

// The cgroup v2 folder under which launches with a memory limit make their own cgroup: the root of
// the hierarchy when this process sits there, otherwise the folder above this process's own cgroup
// (the usual delegated shape: a scope inside a slice the user owns). Only found, nothing written.
std::expected<std::filesystem::path, std::string> default_cgroup_parent();

// Where a memory limit for a child's whole tree can go, tried in this order until one holds it:
// - `v2_parent`: a cgroup v2 folder under which the child gets a group of its own (its memory
//   controller delegated to us, or one we may enable);
// - `v1_parent`: a folder of the cgroup v1 memory hierarchy under which the child gets a group of its
//   own with `memory.limit_in_bytes` (hosts that still keep memory on v1);
// - `scope_runner`: the session's service manager's `systemd-run`, which puts the child in a transient
//   user scope with `MemoryMax` before it runs the program (a unified hierarchy whose memory controller
//   is not delegated to this process, but to the user's manager).
// A place that is absent is not tried; `*_error` says why it is absent.
struct MemoryCapPlaces {
  std::optional<std::filesystem::path> v2_parent;
  std::string v2_error;
  std::optional<std::filesystem::path> v1_parent;
  std::string v1_error;
  std::optional<std::filesystem::path> scope_runner;
  std::string scope_error;
};

// What this system offers, found from /proc/self/mountinfo, /proc/self/cgroup and, for the user scope,
// the user manager's socket under `runtime_dir` (XDG_RUNTIME_DIR) and `systemd-run` in /usr/bin or /bin.
// Only found, nothing written.
MemoryCapPlaces default_memory_cap_places(const std::optional<std::filesystem::path>& runtime_dir);

// The folder of this process's own group in the cgroup v1 memory hierarchy, from the texts of
// /proc/self/mountinfo and /proc/self/cgroup, or why there is none.
std::expected<std::filesystem::path, std::string> v1_memory_cgroup(std::string_view mountinfo,
                                                                   std::string_view own_cgroups);

// The arguments after `systemd-run` that start `program` with `args` in a transient user scope
// holding `limit` bytes (no swap) for the whole tree.
std::vector<std::string> user_scope_arguments(std::uint64_t limit, const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

// What containment a started child got.
struct Containment {
  // The child's own cgroup, when one was made and the child joined it before running the program.
  // Killing the tree then also reaches descendants that left the process group.
  std::optional<std::filesystem::path> cgroup;
  // The child's own group in the cgroup v1 memory hierarchy, when that holds the limit.
  std::optional<std::filesystem::path> memory_cgroup;
  // The program runs in a transient user scope that holds the limit (started by `systemd-run`).
  bool user_scope = false;
  // True when the asked limit is in force: `memory.max` of `cgroup`, `memory.limit_in_bytes` of
  // `memory_cgroup`, or the user scope's `MemoryMax`.
  bool memory_capped = false;
  // Why the memory limit is not in force (empty when capped, or when no limit was asked).
  std::string memory_error;
};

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

// --- Listening ports -----------------------------------------------------------------------------

// Who listens on a TCP port of this machine (IPv4 or IPv6, on any address).
enum class PortHolder {
  none,  // nobody listens there yet
  tree,  // every listening socket on the port is held by the given process or one of its descendants
  other  // at least one is held by a process outside that tree (or by one we may not look into)
};

// Looks the listening sockets of `port` up in the kernel's socket tables and their inodes among the
// descriptors of `root` and its descendants. A fixed port proves nothing by itself: whatever listens
// there may be another program, and the credentials of our own child must not go to it.
std::expected<PortHolder, std::string> tcp_port_holder(std::uint16_t port, pid_t root);

// --- Output lines --------------------------------------------------------------------------------

// One line of a child's output: the text between line feeds, a carriage return before the line feed
// removed. Bytes that are not UTF-8 are replaced (U+FFFD) rather than stopping the reading: a reader
// that stopped would let the pipe fill and block the child.
struct OutputLine {
  std::string text;
  bool lossy = false;  // some bytes were not UTF-8 and were replaced
  bool split = false;  // the line was longer than the limit and was cut here; the rest follows
};

inline constexpr std::size_t kReadBufferBytes = 8192;
// A line longer than this is handed on in pieces, so a child that never writes a line feed cannot
// grow the reader's memory without bound.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Splits a byte stream into lines; pure, for any reader.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = kMaxLineBytes) : max_line_bytes_(max_line_bytes) {}
  // Appends the complete lines found in `bytes` to `out`.
  void feed(std::string_view bytes, std::vector<OutputLine>& out);
  // The last piece without a line feed, if any, at the end of the stream.
  std::optional<OutputLine> finish();

 private:
  std::size_t max_line_bytes_;
  std::string pending_;
};

// How a line reader ended.
struct ReadEnd {
  enum class Kind { end_of_stream, stopped, cancelled, failed };
  Kind kind = Kind::end_of_stream;
  std::string error;  // for failed: the operating system's text
};

// Reads one pipe on a thread of its own, 8 KiB at a time, and hands each line to `on_line`, which may
// block (the next line is read only after it returns: a slow consumer holds the child back through
// the pipe) and answers false to stop reading. `on_end` runs once, on the reader's thread, when
// reading ends for any reason except destruction before the thread started.
class LineReader {
 public:
  using OnLine = std::function<bool(OutputLine)>;
  using OnEnd = std::function<void(ReadEnd)>;

  LineReader(UniqueFd fd, OnLine on_line, OnEnd on_end = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // Cancels and joins.
  ~LineReader();

  // Stops reading at the next chance: at once when waiting for the pipe, after the current
  // `on_line` call otherwise. Lines not yet handed on are dropped.
  void cancel() noexcept;
  // Waits until reading has ended.
  void join();

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that interrupts the wait for the pipe
  std::thread thread_;
};

// --- Short helper programs -----------------------------------------------------------------------

struct Captured {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;  // the time limit ran out and the tree was killed
  bool truncated = false;  // output beyond `max_output_bytes` (per stream) was dropped
};

// Runs a short helper program to its end with a time limit, capturing its output. When the limit
// runs out the whole tree is killed and the result says `timed_out`.
std::expected<Captured, std::string> run_capture(const SpawnOptions& options,
                                                 std::chrono::milliseconds time_limit,
                                                 std::size_t max_output_bytes = 1024 * 1024);

}  // namespace os
