#include "os/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_start.hpp"
#include "base/files.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "os/process_internal.hpp"

extern char** environ;

namespace os {

namespace fs = std::filesystem;
using detail::CappedBy;
using detail::high_cloexec;
using detail::prepare_memory_cap;
using detail::PreparedCgroup;
using detail::remove_cgroup;
using detail::write_file;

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

namespace detail {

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

// Far above any file of the system's read this way (a process's mount table included).
constexpr std::size_t kSmallFileLimit = 16u << 20;

std::optional<std::string> read_small_file(const fs::path& path) {
  // Through a close-on-exec descriptor (a stream's would not be), so no program started meanwhile
  // by another thread keeps it.
  auto text = base::read_file_bounded(path, kSmallFileLimit);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

}  // namespace detail

namespace {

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

namespace {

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
      std::istringstream procs(detail::read_small_file(dir / "cgroup.procs").value_or(""));
      pid_t member;
      while (procs >> member)
        ::kill(member, SIGKILL);
    }
  }
  if (state_->containment.memory_cgroup) {
    // A v1 group has no cgroup.kill: each member is signalled.
    std::istringstream procs(
        detail::read_small_file(*state_->containment.memory_cgroup / "cgroup.procs").value_or(""));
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

}  // namespace os
