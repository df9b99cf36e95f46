#include "os/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_start.hpp"
#include "base/panic.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

extern char** environ;

namespace os {

namespace fs = std::filesystem;

std::string os_error_text(int error) {
  char buffer[256];
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

// --- UniqueFd ------------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

namespace {

// Moves a descriptor to 3 or above (so dup2 onto 0..2 in the child never clobbers it) and marks it
// close-on-exec.
std::expected<UniqueFd, int> high_cloexec(int fd) {
  if (fd >= 3)
    return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  if (moved < 0)
    return std::unexpected(error);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(errno);
  auto r = high_cloexec(fds[0]);
  auto w = high_cloexec(fds[1]);
  if (!r)
    return std::unexpected(r.error());
  if (!w)
    return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

std::expected<void, int> write_file(const fs::path& path, std::string_view content) {
  // O_CREAT is harmless on the kernel's interface files and lets a plain folder stand in for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return std::unexpected(errno);
  UniqueFd owned(fd);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool has_word(std::string_view list, std::string_view word) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && base::is_ascii_white_space(list[pos]))
      ++pos;
    std::size_t end = pos;
    while (end < list.size() && !base::is_ascii_white_space(list[end]))
      ++end;
    if (list.substr(pos, end - pos) == word)
      return true;
    pos = end;
  }
  return false;
}

// Undoes the octal escapes (\040 for a space) of /proc/self/mountinfo fields.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

// --- Environment ---------------------------------------------------------------------------------

Environment Environment::inherit() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0)
      continue;
    env.entries_.try_emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void Environment::set(std::string name, std::string value) {
  entries_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::remove(std::string_view name) {
  auto it = entries_.find(name);
  if (it != entries_.end())
    entries_.erase(it);
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end())
    return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> Environment::to_strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, value] : entries_)
    out.push_back(name + "=" + value);
  return out;
}

void Environment::wipe_values() noexcept {
  for (auto& [name, value] : entries_)
    std::fill(value.begin(), value.end(), '\0');
}

// --- Exit status ---------------------------------------------------------------------------------

std::string format_optional(std::optional<int> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::string describe(const ExitStatus& status) {
  return "code=" + format_optional(status.code) + " signal=" + format_optional(status.signal);
}

// --- Memory cap ----------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> memory_cap_for(std::uint64_t total) {
  if (total < kGiB)
    return std::unexpected("implausible physical memory " + std::to_string(total));
  const std::uint64_t sixty = total / 10 * 6;
  const std::uint64_t small = std::min<std::uint64_t>(total, 4 * kGiB);
  return std::max(small, sixty);
}

std::expected<std::uint64_t, std::string> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0)
    return std::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

namespace {

struct CgroupMount {
  fs::path point;
  std::string root;  // the mount's root inside its hierarchy
};

// The first mount of `fstype` in a mountinfo text; with `option`, the first whose super options name it.
std::optional<CgroupMount> find_mount(std::string_view mountinfo, std::string_view fstype,
                                      std::string_view option = {}) {
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos)
      end = mountinfo.size();
    const std::string line(mountinfo.substr(start, end - start));
    start = end + 1;
    auto sep = line.find(" - ");
    if (sep == std::string::npos)
      continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != fstype)
      continue;
    if (!option.empty()) {
      std::replace(options.begin(), options.end(), ',', ' ');
      if (!has_word(options, option))
        continue;
    }
    std::istringstream head(line.substr(0, sep));
    std::string id, parent, device, root, point;
    head >> id >> parent >> device >> root >> point;
    return CgroupMount{unescape_mount_field(point), unescape_mount_field(root)};
  }
  return std::nullopt;
}

// The folder of the cgroup `relative` (as /proc/self/cgroup names it) under its mount, and whether it
// is the mount's own root.
std::pair<fs::path, bool> folder_under(const CgroupMount& mount, std::string rel) {
  if (mount.root != "/" && rel.starts_with(mount.root))
    rel = rel.substr(mount.root.size());
  while (!rel.empty() && rel.front() == '/')
    rel.erase(rel.begin());
  return {rel.empty() ? mount.point : mount.point / rel, rel.empty()};
}

}  // namespace

std::expected<fs::path, std::string> default_cgroup_parent() {
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  if (!mountinfo)
    return base::fail("cannot read /proc/self/mountinfo");
  const auto mount = find_mount(*mountinfo, "cgroup2");
  if (!mount)
    return base::fail("no cgroup v2 hierarchy is mounted");

  std::ifstream groups("/proc/self/cgroup");
  std::optional<std::string> relative;
  std::string line;
  while (groups && std::getline(groups, line)) {
    if (line.starts_with("0::")) {
      relative = line.substr(3);
      break;
    }
  }
  if (!relative)
    return base::fail("this process is not in a cgroup v2 hierarchy");
  const auto [own, is_root] = folder_under(*mount, *relative);
  // A cgroup that holds processes cannot hand memory to children of its own (except the root), so the
  // launch's cgroup goes beside ours.
  return is_root ? own : own.parent_path();
}

std::expected<fs::path, std::string> v1_memory_cgroup(std::string_view mountinfo,
                                                      std::string_view own_cgroups) {
  // The v1 mount whose super options name the memory controller.
  const auto mount = find_mount(mountinfo, "cgroup", "memory");
  if (!mount)
    return base::fail("no cgroup v1 memory hierarchy is mounted");
  // "4:memory:/some/group": the hierarchy's id, its controllers, and our group in it.
  std::optional<std::string> relative;
  std::size_t start = 0;
  while (start < own_cgroups.size()) {
    std::size_t end = own_cgroups.find('\n', start);
    if (end == std::string_view::npos)
      end = own_cgroups.size();
    const std::string_view line = own_cgroups.substr(start, end - start);
    start = end + 1;
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos)
      continue;
    std::string controllers(line.substr(first + 1, second - first - 1));
    std::replace(controllers.begin(), controllers.end(), ',', ' ');
    if (has_word(controllers, "memory")) {
      relative = std::string(line.substr(second + 1));
      break;
    }
  }
  if (!relative)
    return base::fail("this process is not in the cgroup v1 memory hierarchy");
  return folder_under(*mount, *relative).first;
}

std::vector<std::string> user_scope_arguments(std::uint64_t limit, const fs::path& program,
                                              const std::vector<std::string>& args) {
  // "--scope" makes systemd-run ask for the scope and then execute the program in its own process, so
  // the child stays the process we started, with its process group and descriptors.
  std::vector<std::string> out = {"--user",
                                  "--scope",
                                  "--quiet",
                                  "--collect",
                                  "--property=MemoryMax=" + std::to_string(limit),
                                  "--property=MemorySwapMax=0",
                                  "--"};
  out.push_back(program.string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

MemoryCapPlaces default_memory_cap_places(const std::optional<fs::path>& runtime_dir) {
  MemoryCapPlaces places;
  if (auto v2 = default_cgroup_parent())
    places.v2_parent = *v2;
  else
    places.v2_error = v2.error();

  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  const auto own = read_small_file("/proc/self/cgroup");
  if (!mountinfo || !own) {
    places.v1_error = "cannot read this process's cgroups";
  } else if (auto v1 = v1_memory_cgroup(*mountinfo, *own); !v1) {
    places.v1_error = v1.error();
  } else if (::access(v1->c_str(), W_OK) != 0) {
    places.v1_error = "cannot create a cgroup in " + v1->string() + ": " + os_error_text(errno);
  } else {
    places.v1_parent = *v1;
  }

  // The user's manager can hold a limit only where the unified hierarchy has the memory controller.
  auto unified_memory = [&]() -> bool {
    if (!places.v2_parent)
      return false;
    fs::path top = *places.v2_parent;
    while (top.has_parent_path() && top.parent_path() != top &&
           fs::exists(top.parent_path() / "cgroup.controllers"))
      top = top.parent_path();
    auto controllers = read_small_file(top / "cgroup.controllers");
    return controllers && has_word(*controllers, "memory");
  };
  std::optional<fs::path> runner;
  for (const char* candidate : {"/usr/bin/systemd-run", "/bin/systemd-run"})
    if (::access(candidate, X_OK) == 0) {
      runner = candidate;
      break;
    }
  if (!runner)
    places.scope_error = "no systemd-run to start a user scope";
  else if (!runtime_dir || !fs::exists(*runtime_dir / "systemd" / "private"))
    places.scope_error = "no user service manager answers in this session";
  else if (!unified_memory())
    places.scope_error = "the unified cgroup hierarchy has no memory controller";
  else
    places.scope_runner = *runner;
  return places;
}

namespace {

enum class CappedBy { none, v2, v1, scope };

struct PreparedCgroup {
  std::optional<fs::path> dir;
  UniqueFd procs;  // cgroup.procs of `dir`, for the child to join itself
  bool memory_capped = false;
  std::string memory_error;
  // The v1 memory group, when it holds the limit, and its cgroup.procs for the child.
  std::optional<fs::path> v1_dir;
  UniqueFd v1_procs;
  std::optional<fs::path> scope_runner;  // the program starts through it, in a user scope
  CappedBy capped_by = CappedBy::none;
};

std::atomic<std::uint64_t> cgroup_counter{0};

PreparedCgroup prepare_cgroup(const std::optional<fs::path>& requested_parent, std::uint64_t limit) {
  PreparedCgroup out;
  fs::path base;
  if (requested_parent) {
    base = *requested_parent;
  } else {
    auto found = default_cgroup_parent();
    if (!found) {
      out.memory_error = found.error();
      return out;
    }
    base = *found;
  }
  auto controllers = read_small_file(base / "cgroup.controllers");
  if (!controllers) {
    out.memory_error = "no cgroup at " + base.string();
    return out;
  }
  bool memory = has_word(*controllers, "memory");
  if (!memory) {
    out.memory_error = "the memory controller is not available in " + base.string();
  } else {
    auto subtree = read_small_file(base / "cgroup.subtree_control");
    if (!subtree || !has_word(*subtree, "memory")) {
      if (auto enabled = write_file(base / "cgroup.subtree_control", "+memory"); !enabled) {
        out.memory_error =
            "cannot enable the memory controller in " + base.string() + ": " + os_error_text(enabled.error());
        memory = false;
      }
    }
  }
  const fs::path dir =
      base / ("lyceo-" + std::to_string(::getpid()) + "-" + std::to_string(cgroup_counter.fetch_add(1) + 1));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    out.memory_error = "cannot create a cgroup in " + base.string() + ": " + os_error_text(errno);
    return out;
  }
  if (memory) {
    if (auto set = write_file(dir / "memory.max", std::to_string(limit)); !set) {
      out.memory_error = "cannot set " + (dir / "memory.max").string() + ": " + os_error_text(set.error());
    } else {
      out.memory_capped = true;
      // Without swap in the budget the limit comes closer to a commit limit; not every system allows it.
      (void)write_file(dir / "memory.swap.max", "0");
    }
  }
  int procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_CREAT, 0644);
  if (procs < 0) {
    int error = errno;
    ::rmdir(dir.c_str());
    out.memory_capped = false;
    out.memory_error = "cannot join the cgroup " + dir.string() + ": " + os_error_text(error);
    return out;
  }
  auto high = high_cloexec(procs);
  if (!high) {
    ::rmdir(dir.c_str());
    out.memory_capped = false;
    out.memory_error = "cannot join the cgroup " + dir.string() + ": " + os_error_text(high.error());
    return out;
  }
  out.procs = std::move(*high);
  out.dir = dir;
  return out;
}

// Removes a launch's cgroup once the kernel has emptied it (a kill takes a moment to land).
void remove_cgroup(const fs::path& dir) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT)
      return;
    if (errno != EBUSY)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A v1 memory group of its own under `parent` holding `limit`, opened for the child to join.
// Groups of earlier runs that ended without removing theirs (a killed shell) are removed once empty:
// the kernel never removes a v1 group by itself, and a folder left behind keeps its parent from being
// removed in turn.
void remove_stale_groups(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("lyceo-"))
      continue;
    const auto dash = name.find('-', 6);
    const std::string pid = name.substr(6, dash == std::string::npos ? std::string::npos : dash - 6);
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == std::to_string(::getpid()) || fs::exists("/proc/" + pid, ec))
      continue;
    (void)::rmdir(entry.path().c_str());
  }
}

std::expected<std::pair<fs::path, UniqueFd>, std::string> prepare_v1_group(const fs::path& parent,
                                                                           std::uint64_t limit) {
  remove_stale_groups(parent);
  const fs::path dir = parent / ("lyceo-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(cgroup_counter.fetch_add(1) + 1));
  if (::mkdir(dir.c_str(), 0755) != 0)
    return base::fail("cannot create a cgroup in " + parent.string() + ": " + os_error_text(errno));
  if (auto set = write_file(dir / "memory.limit_in_bytes", std::to_string(limit)); !set) {
    const int error = set.error();
    remove_cgroup(dir);
    return base::fail("cannot set " + (dir / "memory.limit_in_bytes").string() + ": " + os_error_text(error));
  }
  // Memory and swap together, where the kernel accounts swap; without it the limit holds memory alone.
  (void)write_file(dir / "memory.memsw.limit_in_bytes", std::to_string(limit));
  int procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_CREAT, 0644);
  if (procs < 0) {
    const int error = errno;
    remove_cgroup(dir);
    return base::fail("cannot join the cgroup " + dir.string() + ": " + os_error_text(error));
  }
  auto high = high_cloexec(procs);
  if (!high) {
    remove_cgroup(dir);
    return base::fail("cannot join the cgroup " + dir.string() + ": " + os_error_text(high.error()));
  }
  return std::pair<fs::path, UniqueFd>(dir, std::move(*high));
}

// Each place in turn until one holds the limit; the reasons of those that did not, when none does.
PreparedCgroup prepare_memory_cap(const SpawnOptions& options, std::uint64_t limit) {
  MemoryCapPlaces places;
  if (options.memory_cap_places) {
    places = *options.memory_cap_places;
  } else if (options.cgroup_parent) {
    places.v2_parent = options.cgroup_parent;
  } else {
    // The runner finds the user's manager through the child's own environment, so that is where the
    // session's runtime folder is read.
    const auto runtime = options.environment.get("XDG_RUNTIME_DIR");
    places = default_memory_cap_places(runtime && !runtime->empty() ? std::optional<fs::path>(*runtime)
                                                                    : std::nullopt);
  }
  PreparedCgroup out;
  std::vector<std::string> reasons;
  if (places.v2_parent) {
    out = prepare_cgroup(places.v2_parent, limit);
    if (out.memory_capped) {
      out.capped_by = CappedBy::v2;
      return out;
    }
    reasons.push_back(out.memory_error);
  } else if (!places.v2_error.empty()) {
    reasons.push_back(places.v2_error);
  }
  if (places.v1_parent) {
    if (auto group = prepare_v1_group(*places.v1_parent, limit)) {
      out.v1_dir = std::move(group->first);
      out.v1_procs = std::move(group->second);
      out.memory_capped = true;
      out.memory_error.clear();
      out.capped_by = CappedBy::v1;
      return out;
    } else {
      reasons.push_back(group.error());
    }
  } else if (!places.v1_error.empty()) {
    reasons.push_back(places.v1_error);
  }
  if (places.scope_runner) {
    out.scope_runner = places.scope_runner;
    out.memory_capped = true;
    out.memory_error.clear();
    out.capped_by = CappedBy::scope;
    return out;
  }
  if (!places.scope_error.empty())
    reasons.push_back(places.scope_error);
  std::string joined;
  for (const auto& r : reasons) {
    if (r.empty())
      continue;
    if (!joined.empty())
      joined += "; ";
    joined += r;
  }
  out.memory_capped = false;
  out.memory_error = joined;
  return out;
}

// --- The spawner thread --------------------------------------------------------------------------

// Every child starts on this one thread, which lives as long as the process: the parent-death signal
// fires when the thread that started the child ends, so starting one from a pool thread that may retire
// would kill the child early.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: the thread outlives static teardown
    return *spawner;
  }

  // Runs `f` on the spawner thread and answers its result (or throws what it threw). The hand-over is
  // this class's own lock: the job touches nothing of the caller's after it has told the caller.
  template <typename F>
  auto call(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::optional<R> result;
    std::exception_ptr error;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      // `f` travels inside the job, so the spawner reads nothing of the caller's stack but the
      // results it writes back under the lock.
      jobs_.push_back([&, f = std::forward<F>(f)]() mutable {
        std::optional<R> value;
        std::exception_ptr thrown;
        try {
          value.emplace(f());
        } catch (...) {
          thrown = std::current_exception();
        }
        std::lock_guard told(mutex_);
        result = std::move(value);
        error = std::move(thrown);
        done = true;
        finished_.notify_all();
      });
    }
    wake_.notify_one();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done; });
    if (error)
      std::rethrow_exception(error);
    return std::move(*result);
  }

 private:
  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    base::set_current_thread_name("lyceo-spawner");
    // Asynchronous signals go to other threads; the children reset their mask anyway.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;      // a job is queued
  std::condition_variable finished_;  // a job has handed its result over
  std::deque<std::function<void()>> jobs_;
};

// What the child reports through its close-on-exec status pipe before exec.
struct ChildReport {
  char stage;  // 'J'/'M' joining the cgroup / the v1 memory group failed (not fatal); 'P','D','C','E' fatal
  int error;
};

// Everything the child needs, prepared before the child starts: it only reads this.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // may be null
  pid_t parent;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int cgroup_procs_fd;  // -1 when none
  int memory_procs_fd;  // the v1 memory group's cgroup.procs; -1 when none
  int report_fd;
};

// The child of `start_child` shares the spawner thread's memory until it executes the program (or
// exits), so it makes raw system calls only: no library state, no sanitizer or allocator hooks, nothing
// written but its own stack. The library's wrappers of sigaction and friends are not safe there: a
// sanitizer keeps its own table of handlers behind them, which the child would change for the parent.
#define LYCEO_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

LYCEO_CHILD_CODE long child_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

LYCEO_CHILD_CODE void report(int fd, char stage, int error) {
  ChildReport r{stage, error};
  (void)child_call(SYS_write, fd, reinterpret_cast<long>(&r), sizeof r);
}

[[noreturn]] LYCEO_CHILD_CODE void child_exit() {
  for (;;)
    child_call(SYS_exit_group, 127);
}

// The kernel's own layout of a signal action (x86-64 and aarch64): handler, flags, restorer, mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

LYCEO_CHILD_CODE int run_child(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  // Every signal is still blocked here (the spawner blocks them all): the parent's handlers go back to
  // their defaults before any can be delivered.
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP)
      child_call(SYS_rt_sigaction, s, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  }
  const unsigned long none = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);

  if (child_call(SYS_setpgid, 0, 0) != 0) {
    report(plan.report_fd, 'P', errno);
    child_exit();
  }
  if (child_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) {
    report(plan.report_fd, 'P', errno);
    child_exit();
  }
  if (child_call(SYS_getppid) != plan.parent)  // the shell died before the signal was armed
    child_exit();

  // The plan's descriptors are all above 2 (close-on-exec), so each is a real duplication.
  if (child_call(SYS_dup3, plan.stdin_fd, 0, 0) < 0 || child_call(SYS_dup3, plan.stdout_fd, 1, 0) < 0 ||
      child_call(SYS_dup3, plan.stderr_fd, 2, 0) < 0) {
    report(plan.report_fd, 'D', errno);
    child_exit();
  }
  if (plan.cgroup_procs_fd >= 0) {
    // "0" moves the writing process; joining before exec puts every later descendant inside too.
    if (child_call(SYS_write, plan.cgroup_procs_fd, reinterpret_cast<long>("0"), 1) != 1)
      report(plan.report_fd, 'J', errno);
  }
  if (plan.memory_procs_fd >= 0) {
    if (child_call(SYS_write, plan.memory_procs_fd, reinterpret_cast<long>("0"), 1) != 1)
      report(plan.report_fd, 'M', errno);
  }
  if (plan.working_directory != nullptr &&
      child_call(SYS_chdir, reinterpret_cast<long>(plan.working_directory)) != 0) {
    report(plan.report_fd, 'C', errno);
    child_exit();
  }
  // No descriptor of the shell (sockets, log files, other children's pipes) may reach the program.
  base::close_descriptors_on_exec();
  child_call(SYS_execve, reinterpret_cast<long>(plan.program), reinterpret_cast<long>(plan.argv),
             reinterpret_cast<long>(plan.envp));
  report(plan.report_fd, 'E', errno);
  child_exit();
}

// The child's own stack: the spawner's one thread starts one child at a time, and the child is done with
// it once it has executed the program, before `clone` returns.
constexpr std::size_t kChildStackSize = 64 * 1024;
alignas(64) unsigned char child_stack[kChildStackSize];

// Starts the child without copying the parent's memory: the spawner waits (CLONE_VFORK) until the child
// has executed the program or exited. A fork of this many-threaded process, tens of megabytes in size,
// took longer than the program's whole start.
pid_t start_child(const ChildPlan& plan) {
  return ::clone(run_child, child_stack + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                 const_cast<ChildPlan*>(&plan));
}

}  // namespace

// --- Child ---------------------------------------------------------------------------------------

struct Child::State {
  pid_t pid = -1;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  UniqueFd pidfd;
  Containment containment;

  std::mutex mutex;
  // Set once the child has ended. It stays a zombie until `reaped`: while it is one, its pid (and so
  // its process-group id) cannot be given to another process, so a group kill after the child's end
  // still reaches only what is left of our own tree.
  std::optional<ExitStatus> status;
  bool reaped = false;
  bool released = false;

  std::expected<std::optional<ExitStatus>, std::string> try_wait_locked() {
    if (status)
      return status;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(os_error_text(errno));
      }
      if (info.si_pid == 0)
        return std::optional<ExitStatus>{};
      if (info.si_code == CLD_EXITED)
        status = ExitStatus{info.si_status, std::nullopt};
      else
        status = ExitStatus{std::nullopt, info.si_status};  // killed or dumped
      return status;
    }
  }

  // Collects the zombie; only after the last group kill.
  void reap_locked() {
    if (reaped)
      return;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
};

Child::Child(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() {
  release();
}

pid_t Child::pid() const noexcept {
  return state_->pid;
}
const Containment& Child::containment() const noexcept {
  return state_->containment;
}
int Child::exit_fd() const noexcept {
  return state_->pidfd.get();
}

UniqueFd Child::take_stdin() {
  std::lock_guard lock(state_->mutex);
  return std::move(state_->stdin_fd);
}

UniqueFd Child::take_stdout() {
  std::lock_guard lock(state_->mutex);
  return std::move(state_->stdout_fd);
}

UniqueFd Child::take_stderr() {
  std::lock_guard lock(state_->mutex);
  return std::move(state_->stderr_fd);
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->try_wait_locked();
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now_status = try_wait();
    if (!now_status || *now_status)
      return now_status;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::optional<ExitStatus>{};
    if (state_->pidfd) {
      pollfd p{state_->pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

std::expected<ExitStatus, std::string> Child::wait() {
  for (;;) {
    auto r = wait_for(std::chrono::milliseconds(60'000));
    if (!r)
      return std::unexpected(r.error());
    if (*r)
      return **r;
  }
}

std::expected<void, std::string> Child::kill_tree() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped)
    return {};  // the tree was killed before the reaping, and the id may belong to another now
  std::optional<std::string> failure;
  if (state_->containment.cgroup) {
    const fs::path dir = *state_->containment.cgroup;
    if (auto killed = write_file(dir / "cgroup.kill", "1"); !killed) {
      // Kernels before 5.14 have no cgroup.kill: signal each member instead.
      std::ifstream procs(dir / "cgroup.procs");
      pid_t member;
      while (procs >> member)
        ::kill(member, SIGKILL);
    }
  }
  if (state_->containment.memory_cgroup) {
    // A v1 group has no cgroup.kill: each member is signalled.
    std::ifstream procs(*state_->containment.memory_cgroup / "cgroup.procs");
    pid_t member;
    while (procs >> member)
      if (member > 0)
        ::kill(member, SIGKILL);
  }
  // The leader is not reaped before release, so the group id is still ours even after it ended.
  if (::killpg(state_->pid, SIGKILL) != 0 && errno != ESRCH)
    failure = os_error_text(errno);
  if (failure)
    return std::unexpected(*failure);
  return {};
}

std::expected<void, std::string> Child::signal_group(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped)
    return {};
  if (::killpg(state_->pid, signal) != 0 && errno != ESRCH)
    return std::unexpected(os_error_text(errno));
  return {};
}

void Child::release() noexcept {
  if (!state_)
    return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->released)
      return;
    state_->released = true;
  }
  (void)kill_tree();
  (void)wait();
  {
    std::lock_guard lock(state_->mutex);
    state_->reap_locked();
  }
  if (state_->containment.cgroup)
    remove_cgroup(*state_->containment.cgroup);
  if (state_->containment.memory_cgroup)
    remove_cgroup(*state_->containment.memory_cgroup);
}

// --- spawn ---------------------------------------------------------------------------------------

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  if (!options.program.is_absolute())
    return std::unexpected("program path must be absolute: " + options.program.string());

  // Everything the child touches is built here, before the child starts.
  std::vector<std::string> arg_strings;
  arg_strings.push_back(options.program.string());
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = options.environment.to_strings();
  std::erase_if(env_strings, [](const std::string& e) { return base::is_private_environment_entry(e); });
  std::vector<char*> envp;
  for (auto& e : env_strings)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = options.program.string();
  const std::string cwd = options.working_directory ? options.working_directory->string() : std::string();

  int null_raw = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_raw < 0)
    return std::unexpected(os_error_text(errno));
  auto null_fd = high_cloexec(null_raw);
  if (!null_fd)
    return std::unexpected(os_error_text(null_fd.error()));
  Pipe in, out, err;
  if (options.pipe_input) {
    auto i = make_pipe();
    if (!i)
      return std::unexpected(os_error_text(i.error()));
    in = std::move(*i);
  }
  const bool pipe_err = options.pipe_output && !options.discard_stderr;
  if (options.pipe_output) {
    auto o = make_pipe();
    if (!o)
      return std::unexpected(os_error_text(o.error()));
    out = std::move(*o);
  }
  if (pipe_err) {
    auto e = make_pipe();
    if (!e)
      return std::unexpected(os_error_text(e.error()));
    err = std::move(*e);
  }
  auto status_pipe = make_pipe();
  if (!status_pipe)
    return std::unexpected(os_error_text(status_pipe.error()));

  auto state = std::make_unique<Child::State>();
  PreparedCgroup cgroup;
  if (options.memory_limit)
    cgroup = prepare_memory_cap(options, *options.memory_limit);
  // In a user scope the child runs the service manager's runner, which runs the program in turn.
  std::string program_text = program;
  std::vector<std::string> scope_strings;
  std::vector<char*> scope_argv;
  if (cgroup.scope_runner) {
    program_text = cgroup.scope_runner->string();
    scope_strings.push_back(program_text);
    for (auto& a : user_scope_arguments(*options.memory_limit, options.program, options.args))
      scope_strings.push_back(std::move(a));
    for (auto& a : scope_strings)
      scope_argv.push_back(a.data());
    scope_argv.push_back(nullptr);
  }

  ChildPlan plan{
      .program = program_text.c_str(),
      .argv = cgroup.scope_runner ? scope_argv.data() : argv.data(),
      .envp = envp.data(),
      .working_directory = options.working_directory ? cwd.c_str() : nullptr,
      .parent = ::getpid(),
      .stdin_fd = options.pipe_input ? in.read.get() : null_fd->get(),
      .stdout_fd = options.pipe_output ? out.write.get() : null_fd->get(),
      .stderr_fd = pipe_err ? err.write.get() : null_fd->get(),
      .cgroup_procs_fd = cgroup.procs.get(),
      .memory_procs_fd = cgroup.v1_procs.get(),
      .report_fd = status_pipe->write.get(),
  };

  struct Forked {
    pid_t pid;
    int error;
    UniqueFd pidfd;
  };
  Forked forked = Spawner::instance().call([&plan]() -> Forked {
    pid_t pid = start_child(plan);
    if (pid < 0)
      return Forked{-1, errno, UniqueFd()};
    // Nobody else reaps our children, so the pid cannot be reused before we open its descriptor.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return Forked{pid, 0, UniqueFd(pidfd >= 0 ? pidfd : -1)};
  });

  // The environment may hold secrets (the local service's password and tokens): the child has its
  // copy now, ours is not left in freed memory.
  for (auto& e : env_strings)
    std::fill(e.begin(), e.end(), '\0');

  // The child's ends belong to the child now.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  status_pipe->write.reset();
  null_fd->reset();
  cgroup.procs.reset();
  cgroup.v1_procs.reset();

  if (forked.pid < 0) {
    if (cgroup.dir)
      remove_cgroup(*cgroup.dir);
    if (cgroup.v1_dir)
      remove_cgroup(*cgroup.v1_dir);
    return std::unexpected(os_error_text(forked.error));
  }

  state->pid = forked.pid;
  state->pidfd = std::move(forked.pidfd);
  state->stdin_fd = std::move(in.write);
  state->stdout_fd = std::move(out.read);
  state->stderr_fd = std::move(err.read);
  state->containment.cgroup = cgroup.dir;
  state->containment.memory_cgroup = cgroup.v1_dir;
  state->containment.user_scope = cgroup.scope_runner.has_value();
  state->containment.memory_capped = cgroup.memory_capped;
  state->containment.memory_error = cgroup.memory_error;

  // Read the child's reports until exec closes the pipe (or the child dies).
  std::optional<ChildReport> fatal;
  for (;;) {
    ChildReport r{};
    ssize_t n = ::read(status_pipe->read.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != static_cast<ssize_t>(sizeof r))
      break;
    if (r.stage == 'J') {
      if (cgroup.capped_by == CappedBy::v2) {
        state->containment.memory_capped = false;
        state->containment.memory_error =
            "cannot join the cgroup " + cgroup.dir->string() + ": " + os_error_text(r.error);
      }
      state->containment.cgroup.reset();
      remove_cgroup(*cgroup.dir);
    } else if (r.stage == 'M') {
      state->containment.memory_capped = false;
      state->containment.memory_error =
          "cannot join the cgroup " + cgroup.v1_dir->string() + ": " + os_error_text(r.error);
      state->containment.memory_cgroup.reset();
      remove_cgroup(*cgroup.v1_dir);
    } else {
      fatal = r;
    }
  }
  Child child(std::move(state));
  if (fatal) {
    child.release();
    if (fatal->stage == 'C')
      return std::unexpected("cannot enter the working directory " + cwd + ": " +
                             os_error_text(fatal->error));
    return std::unexpected(os_error_text(fatal->error));
  }
  return child;
}

// --- Listening ports -----------------------------------------------------------------------------

namespace {

// The inodes of the listening sockets on `port` in one of /proc/net/tcp and /proc/net/tcp6.
std::expected<void, std::string> listening_inodes(const char* table, std::uint16_t port,
                                                  std::vector<std::uint64_t>& out) {
  std::ifstream in(table);
  if (!in) {
    if (errno == ENOENT)
      return {};  // no IPv6 on this system
    return std::unexpected("cannot read " + std::string(table) + ": " + os_error_text(errno));
  }
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (state != "0A")  // TCP_LISTEN
      continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos)
      continue;
    unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (local_port == port && inode != 0)
      out.push_back(inode);
  }
  return {};
}

// `root` and every process below it, from the parent ids in /proc/<pid>/stat.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto stat = read_small_file(entry.path() / "stat");
    if (!stat)
      continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    auto close = stat->rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat->substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent)
      children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it)
      tree.push_back(it->second);
  }
  return tree;
}

// The socket inodes among a process's descriptors ("socket:[123]").
void socket_inodes(pid_t pid, std::set<std::uint64_t>& out) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with(']'))
      continue;
    out.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
  }
}

}  // namespace

std::expected<PortHolder, std::string> tcp_port_holder(std::uint16_t port, pid_t root) {
  std::vector<std::uint64_t> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto read = listening_inodes(table, port, listeners); !read)
      return std::unexpected(read.error());
  }
  if (listeners.empty())
    return PortHolder::none;
  std::set<std::uint64_t> ours;
  for (pid_t pid : process_tree(root))
    socket_inodes(pid, ours);
  for (std::uint64_t inode : listeners) {
    if (!ours.contains(inode))
      return PortHolder::other;
  }
  return PortHolder::tree;
}

// --- Lines ---------------------------------------------------------------------------------------

namespace {

OutputLine make_line(std::string_view raw, bool split) {
  if (base::utf8_valid(raw))
    return OutputLine{std::string(raw), false, split};
  return OutputLine{base::utf8_lossy(raw), true, split};
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<OutputLine>& out) {
  auto cut_long_pieces = [&] {
    while (pending_.size() > max_line_bytes_) {
      std::size_t cut = max_line_bytes_;
      // Do not cut a character in two when the text is UTF-8.
      std::size_t back = 0;
      while (back < 3 && cut > 1 && is_continuation(pending_[cut])) {
        --cut;
        ++back;
      }
      if (is_continuation(pending_[cut]))
        cut = max_line_bytes_;
      out.push_back(make_line(std::string_view(pending_).substr(0, cut), true));
      pending_.erase(0, cut);
    }
  };
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      cut_long_pieces();
      return;
    }
    pending_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    cut_long_pieces();
    std::string_view line(pending_);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(make_line(line, false));
    pending_.clear();
  }
}

std::optional<OutputLine> LineSplitter::finish() {
  if (pending_.empty())
    return std::nullopt;
  OutputLine line = make_line(pending_, false);
  pending_.clear();
  return line;
}

LineReader::LineReader(UniqueFd fd, OnLine on_line, OnEnd on_end) : fd_(std::move(fd)) {
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0)
    base::panic("eventfd failed: " + os_error_text(errno));
  wake_.reset(wake);
  const int pipe_fd = fd_.get();
  thread_ = std::thread([pipe_fd, wake, on_line = std::move(on_line), on_end = std::move(on_end)] {
    ReadEnd end;
    LineSplitter splitter;
    std::vector<OutputLine> lines;
    char buffer[kReadBufferBytes];
    bool done = false;
    auto deliver = [&](OutputLine line) {
      std::uint64_t dummy;
      pollfd w{wake, POLLIN, 0};
      if (::poll(&w, 1, 0) > 0) {
        (void)!::read(wake, &dummy, sizeof dummy);
        end.kind = ReadEnd::Kind::cancelled;
        return false;
      }
      if (!on_line(std::move(line))) {
        end.kind = ReadEnd::Kind::stopped;
        return false;
      }
      return true;
    };
    while (!done) {
      pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        end = ReadEnd{ReadEnd::Kind::failed, os_error_text(errno)};
        break;
      }
      if (fds[1].revents != 0) {
        end.kind = ReadEnd::Kind::cancelled;
        break;
      }
      ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
          continue;
        end = ReadEnd{ReadEnd::Kind::failed, os_error_text(errno)};
        break;
      }
      lines.clear();
      if (n == 0) {
        if (auto last = splitter.finish())
          lines.push_back(std::move(*last));
        done = true;
      } else {
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
      }
      for (auto& line : lines) {
        if (!deliver(std::move(line))) {
          done = true;
          break;
        }
      }
    }
    if (on_end)
      on_end(std::move(end));
  });
}

void LineReader::cancel() noexcept {
  std::uint64_t one = 1;
  if (wake_)
    (void)!::write(wake_.get(), &one, sizeof one);
}

void LineReader::join() {
  if (thread_.joinable())
    thread_.join();
}

LineReader::~LineReader() {
  cancel();
  join();
}

// --- run_capture ---------------------------------------------------------------------------------

std::expected<Captured, std::string> run_capture(const SpawnOptions& options,
                                                 std::chrono::milliseconds time_limit,
                                                 std::size_t max_output_bytes) {
  SpawnOptions with_pipes = options;
  with_pipes.pipe_output = true;
  auto child = spawn(with_pipes);
  if (!child)
    return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  Captured result;
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  auto drain = [&](UniqueFd& fd, std::string& into) {
    char buffer[kReadBufferBytes];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    std::size_t room = max_output_bytes > into.size() ? max_output_bytes - into.size() : 0;
    std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
    into.append(buffer, take);
    if (take < static_cast<std::size_t>(n))
      result.truncated = true;
  };
  bool out_of_time = false;
  while (out || err) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out_of_time = true;
      break;
    }
    pollfd fds[2] = {{out ? out.get() : -1, POLLIN, 0}, {err ? err.get() : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR)
      return std::unexpected(os_error_text(errno));
    if (r <= 0)
      continue;
    if (out && fds[0].revents != 0)
      drain(out, result.stdout_bytes);
    if (err && fds[1].revents != 0)
      drain(err, result.stderr_bytes);
  }
  std::optional<ExitStatus> status;
  if (!out_of_time) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto waited = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!waited)
      return std::unexpected(waited.error());
    status = *waited;
  } else if (auto seen = child->try_wait(); seen && *seen) {
    status = *seen;  // it had ended; only a descendant kept the pipes open
  }
  if (!status)
    result.timed_out = true;
  // Whatever is left of the tree (a helper's own children) goes with it.
  (void)child->kill_tree();
  auto final_status = child->wait();
  if (!final_status)
    return std::unexpected(final_status.error());
  result.status = status ? *status : *final_status;
  return result;
}

}  // namespace os
