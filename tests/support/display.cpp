// The private display of the tests: Xvfb, a session bus, the accessibility bus, a window manager and
// a compositing manager, each started as a session leader of its own and ended with everything it started.

#include "support/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "support/ci.hpp"
#include "support/png.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace displaytest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a piece may take to come up on a busy machine (eight test programs at once): each wait
// ends as soon as the piece is up, so this bounds only a start that hangs.
constexpr auto kStartLimit = 60s;
// How long one X server may take to report that it accepts clients before it is taken for stuck
// and another display number is tried (a sound start takes well under a second).
constexpr auto kServerAttemptLimit = std::chrono::milliseconds(20s);
// How many servers are started on other numbers before the harness gives up.
constexpr int kServerAttempts = 5;
// The display numbers the harness looks through, from 0 as X servers do.
constexpr int kLastDisplayNumber = 2047;

std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty())
      continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::vector<std::string> merged_environment(const Environment& over) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos)
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : over) {
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars)
    out.push_back(name + "=" + value);
  return out;
}

// The session id of `pid`; -1 once gone.
pid_t session_of(pid_t pid) {
  const auto stat = proctest::stat_of(pid);
  if (!stat || stat->state == 'Z')
    return -1;  // a zombie holds nothing; its parent reaps it
  return stat->sid;
}

std::vector<pid_t> processes_of_session(pid_t sid) {
  std::vector<pid_t> found;
  for (pid_t pid : proctest::all_pids())
    if (session_of(pid) == sid)
      found.push_back(pid);
  return found;
}

// Ends the session `leader` leads: a polite signal first, then SIGKILL for what is left; reaps the
// leader (our child) and waits for the rest to be gone.
void end_session(pid_t leader) {
  auto signal_all = [leader](int sig) {
    ::kill(-leader, sig);
    for (pid_t pid : processes_of_session(leader))
      ::kill(pid, sig);
  };
  signal_all(SIGTERM);
  bool reaped = false;
  const auto polite = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < polite) {
    if (!reaped && ::waitpid(leader, nullptr, WNOHANG) == leader)
      reaped = true;
    if (reaped && processes_of_session(leader).empty())
      return;
    std::this_thread::sleep_for(10ms);
  }
  signal_all(SIGKILL);
  if (!reaped)
    ::waitpid(leader, nullptr, 0);
  const auto hard = std::chrono::steady_clock::now() + 5s;
  while (!processes_of_session(leader).empty() && std::chrono::steady_clock::now() < hard) {
    signal_all(SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output, or of its report descriptor
  int err = -1;
};

// Starts `argv` as a session leader with `env`. Standard input is /dev/null; standard output goes
// to a pipe (`capture_out`) or to `log`; standard error to a pipe (`capture_err`) or to `log`. With
// `report_target` >= 0, a pipe's write end is given as that descriptor, and its read end returned in
// `out` (standard output then goes to the log).
std::expected<Spawned, std::string> spawn_process(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env, bool capture_out,
                                                  bool capture_err, const std::string& log,
                                                  int report_target = -1) {
  const std::string program = program_path(argv.at(0));
  if (program.empty())
    return std::unexpected(argv[0] + " is not installed");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const bool want_out = capture_out || report_target >= 0;
  if (want_out && ::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected("no pipe: " + std::string(std::strerror(errno)));
  if (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (want_out) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
    }
    return std::unexpected("no pipe: " + std::string(std::strerror(errno)));
  }
  const std::string sink = log.empty() ? "/dev/null" : log;
  std::vector<std::string> args = argv;
  const std::vector<char*> cargv = proctest::c_strings(args);
  std::vector<std::string> envs = env;
  const std::vector<char*> cenv = proctest::c_strings(envs);
  const pid_t parent = ::getpid();

  // fork and exec rather than posix_spawn: the child asks to be sent SIGTERM when this process ends,
  // so a test program that crashes or is killed on its time limit (no exit handlers run) still takes
  // its display down with it. Only async-signal-safe calls between fork and exec.
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0)
        ::close(fd);
    return std::unexpected("could not start " + program + ": " + std::strerror(error));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      ::_exit(127);
    // A session of its own: whatever it starts stays in that session, so all of it can be ended.
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
      ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0)
      ::_exit(127);
    if (in != 0)
      ::close(in);
    // Standard output and error: a pipe's write end, or the log.
    const auto route = [&sink](bool capture, int pipe_end, int target) {
      const int fd = capture ? pipe_end : ::open(sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0 || ::dup2(fd, target) < 0)
        ::_exit(127);
    };
    route(capture_out, out_pipe[1], 1);
    route(capture_err, err_pipe[1], 2);
    if (report_target >= 0) {
      // dup2 onto itself keeps close-on-exec: clear it by hand then.
      if (out_pipe[1] == report_target)
        ::fcntl(report_target, F_SETFD, 0);
      else if (::dup2(out_pipe[1], report_target) < 0)
        ::_exit(127);
    }
    ::execve(program.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (want_out)
    ::close(out_pipe[1]);
  if (capture_err)
    ::close(err_pipe[1]);
  return Spawned{pid, want_out ? out_pipe[0] : -1, capture_err ? err_pipe[0] : -1};
}

// Reads one line from `fd` within `limit`; empty when the writer closed it or time ran out.
std::string read_line(int fd, std::chrono::milliseconds limit, pid_t writer) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR)
      return {};
    if (ready <= 0) {
      // Gone, or a zombie not yet reaped (it still answers kill): whatever it started may hold the
      // descriptor open, so its end is no end of file here.
      if (writer > 0 && session_of(writer) < 0)
        return {};
      continue;
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0)
      return {};
    if (c == '\n')
      return line;
    line.push_back(c);
  }
}

// An authority file with one MIT-MAGIC-COOKIE-1 entry for any address and any display number (the
// number is only known once the server has picked it), in the file format of libXau.
std::expected<void, std::string> write_authority(const std::string& path) {
  std::uint8_t cookie[16];
  if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie))
    return std::unexpected("no random cookie for the X authority");
  std::string file;
  auto field = [&file](std::string_view bytes) {
    file.push_back(static_cast<char>((bytes.size() >> 8) & 0xff));
    file.push_back(static_cast<char>(bytes.size() & 0xff));
    file.append(bytes);
  };
  file.push_back('\xff');  // FamilyWild
  file.push_back('\xff');
  field("");  // address: any
  field("");  // display number: any
  field("MIT-MAGIC-COOKIE-1");
  field(std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("cannot write the X authority file " + path);
  const bool written = ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
  ::close(fd);
  if (!written)
    return std::unexpected("cannot write the X authority file " + path);
  return {};
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// Removes the lock while it is still the one this process made.
void release_display_number(const DisplayLock& lock) {
  struct stat st {};
  if (!lock.path.empty() && ::lstat(lock.path.c_str(), &st) == 0 && st.st_dev == lock.device &&
      st.st_ino == lock.inode)
    ::unlink(lock.path.c_str());
}

// Whether a socket of that name is bound in this network namespace's abstract namespace.
bool abstract_socket_bound(const std::string& name) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  const std::string wanted = "@" + name;
  while (std::getline(in, line)) {
    const auto at = line.rfind(' ');
    if (at != std::string::npos && line.compare(at + 1, std::string::npos, wanted) == 0)
      return true;
  }
  return false;
}

// Whether the lock file at `path` names a process that is gone (a test program that was killed, a
// server that crashed): the rule X servers themselves apply to a lock they meet.
bool stale_lock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[12] = {};
  const ssize_t n = ::read(fd, text, 11);
  ::close(fd);
  if (n != 11)
    return false;  // being written, or not a lock of this form: left alone
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && *end == '\n' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Claims display `number` for this process as X servers do: a lock file /tmp/.X<n>-lock holding the
// pid of a live process, made by one atomic link, so no other claimant (another test program, a
// server that locks) gets it meanwhile. Nothing when the number is in use or may be: its socket file
// exists (a server of another network namespace, whose abstract socket is out of sight here, or one
// that left its socket behind), its abstract socket is bound here, or a live process holds its lock.
std::optional<DisplayLock> claim_display_number(int number) {
  const std::string n = std::to_string(number);
  const std::string socket = "/tmp/.X11-unix/X" + n;
  const std::string lock = "/tmp/.X" + n + "-lock";
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0 || abstract_socket_bound(socket))
    return std::nullopt;
  if (::lstat(lock.c_str(), &st) == 0) {
    if (!stale_lock(lock))
      return std::nullopt;
    ::unlink(lock.c_str());
  }
  std::string temporary = "/tmp/.tX" + n + "-lock-harness-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    return std::nullopt;
  char pid[16];
  const int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
  const bool written =
      ::write(fd, pid, static_cast<std::size_t>(length)) == length && ::fchmod(fd, 0444) == 0;
  ::close(fd);
  const bool linked = written && ::link(temporary.c_str(), lock.c_str()) == 0;
  ::unlink(temporary.c_str());
  if (!linked || ::lstat(lock.c_str(), &st) != 0)
    return std::nullopt;
  // Its socket may have come between the first look and the lock (a server that takes no lock).
  DisplayLock claimed{lock, st.st_dev, st.st_ino};
  struct stat sock {};
  if (::lstat(socket.c_str(), &sock) == 0 || abstract_socket_bound(socket)) {
    release_display_number(claimed);
    return std::nullopt;
  }
  return claimed;
}

}  // namespace

std::expected<ToolResult, std::string> run_tool(const std::vector<std::string>& argv,
                                                const Environment& extra, std::chrono::milliseconds limit) {
  auto spawned = spawn_process(argv, merged_environment(extra), true, true, {});
  if (!spawned)
    return std::unexpected(spawned.error());
  ToolResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, timed_out = false;
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_open ? spawned->out : -1, POLLIN, 0}, {err_open ? spawned->err : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0)
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      else
        (i == 0 ? out_open : err_open) = false;
    }
  }
  ::close(spawned->out);
  ::close(spawned->err);
  if (timed_out) {
    end_session(spawned->pid);
    result.exit_code = -1;
    result.err += "\n(killed after " + std::to_string(limit.count()) + " ms)";
    return result;
  }
  int status = 0;
  ::waitpid(spawned->pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Whatever it left running in its session goes with it.
  if (!processes_of_session(spawned->pid).empty())
    end_session(spawned->pid);
  return result;
}

std::string unavailable_text(const std::string& why) {
  return "no X display can start here (" + why +
         "); install the packages scripts/deps lists (xvfb, "
         "dbus-daemon, at-spi2-core, openbox, xcompmgr, imagemagick, x11-utils)";
}

bool under_ci() {
  return testsupport::under_ci();
}

std::string unanswered_display() {
  std::ifstream in("/proc/net/unix");
  const std::string sockets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int number = 4711;; ++number) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!std::filesystem::exists(name) && sockets.find(name + "\n") == std::string::npos &&
        sockets.find(name + " ") == std::string::npos)
      return ":" + std::to_string(number);
  }
}

std::expected<Display*, std::string> Display::shared(Options options) {
  static std::mutex mutex;
  static std::unique_ptr<Display> display;
  static std::optional<std::string> failure;
  static std::once_flag stop_at_exit;
  std::lock_guard lock(mutex);
  if (!display && !failure) {
    auto started = start({.session_bus = false});
    if (!started)
      failure = started.error();
    else
      display = std::move(*started);
    // Stopped at exit whoever still uses it: engines' processes hold the display until the end.
    std::call_once(stop_at_exit, [] {
      std::atexit([] {
        if (display)
          display->stop();
      });
    });
  }
  if (!display)
    return std::unexpected(*failure);
  if (auto ensured = display->ensure(options); !ensured)
    return std::unexpected(ensured.error());
  return display.get();
}

std::expected<std::unique_ptr<Display>, std::string> Display::start(Options options) {
  std::unique_ptr<Display> display(new Display());
  std::string folder = (fs::temp_directory_path() / "lyceo-display-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    return std::unexpected("no temporary folder for the display");
  display->folder_ = folder;
  if (auto server = display->start_server(); !server) {
    display->stop();
    return std::unexpected(server.error());
  }
  if (auto ensured = display->ensure(options); !ensured) {
    display->stop();
    return std::unexpected(ensured.error());
  }
  return display;
}

Display::~Display() {
  stop();
}

std::expected<void, std::string> Display::ensure(Options options) {
  struct Piece {
    bool wanted;
    bool& running;
    std::expected<void, std::string> (Display::*start)();
    const char* what;
  };
  const bool bus_wanted = options.session_bus || options.accessibility;
  Piece pieces[] = {
      {bus_wanted, bus_, &Display::start_bus, "the session bus"},
      {options.accessibility, accessibility_, &Display::start_accessibility, "the accessibility bus"},
      {options.window_manager, window_manager_, &Display::start_window_manager, "the window manager"},
      {options.compositor, compositor_, &Display::start_compositor, "the compositing manager"}};
  for (auto& piece : pieces) {
    if (!piece.wanted || piece.running)
      continue;
    if (auto started = (this->*piece.start)(); !started)
      return std::unexpected(started.error());
    piece.running = true;
  }
  apply_environment();
  return {};
}

void Display::set(const std::string& name, const std::string& value) {
  for (auto& [n, v] : environment_)
    if (n == name) {
      v = value;
      return;
    }
  environment_.emplace_back(name, value);
}

void Display::apply_environment() const {
  for (const auto& [name, value] : environment_) {
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
}

std::vector<std::string> Display::child_environment(const Environment& extra) const {
  Environment over = environment_;
  over.insert(over.end(), extra.begin(), extra.end());
  return merged_environment(over);
}

std::vector<pid_t> Display::leaders() const {
  std::vector<pid_t> out;
  for (const auto& child : children_)
    out.push_back(child.pid);
  return out;
}

std::string Display::log_tail(const std::string& what) const {
  std::ifstream in(folder_ + "/" + what + ".log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  all = trim(all);
  if (all.size() > 600)
    all = "..." + all.substr(all.size() - 600);
  return all.empty() ? std::string() : ": " + all;
}

std::expected<pid_t, std::string> Display::spawn(const std::string& what,
                                                 const std::vector<std::string>& argv, int report_fd_target,
                                                 int& report_read_end, const Environment& extra) {
  auto spawned = spawn_process(argv, child_environment(extra), false, false, folder_ + "/" + what + ".log",
                               report_fd_target);
  if (!spawned)
    return std::unexpected(spawned.error());
  children_.push_back({what, spawned->pid});
  report_read_end = spawned->out;
  return spawned->pid;
}

std::expected<void, std::string> Display::start_server() {
  const std::string authority = folder_ + "/Xauthority";
  if (auto written = write_authority(authority); !written)
    return std::unexpected(written.error());
  // Xvfb left to pick a number itself (-displayfd alone) looks only at the abstract sockets of its
  // own network namespace: it ignores lock files, and takes over the socket file of a server in
  // another namespace. The harness claims a number first, as X servers do with their lock, and the
  // server then reports on descriptor 3 once it accepts clients. A server that exits (it lost the
  // number to one that takes no lock) or does not report in time is ended, and another number tried.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string why = "no display number is free";
  std::string tried;
  int attempts = 0;
  long number = -1;
  for (int candidate = 0; candidate <= kLastDisplayNumber && number < 0; ++candidate) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = "no display number came up within " + std::to_string(kStartLimit.count()) + " s: " + why;
      break;
    }
    auto lock = claim_display_number(candidate);
    if (!lock)
      continue;
    int report = -1;
    auto pid =
        spawn("xvfb",
              {"Xvfb", ":" + std::to_string(candidate), "-displayfd", "3", "-screen", "0", "1280x800x24",
               "-nolisten", "tcp", "-auth", authority, "-noreset", "+extension", "GLX", "-dpi", "96"},
              3, report);
    if (!pid) {
      release_display_number(*lock);
      return std::unexpected(pid.error());
    }
    const std::string line = read_line(report, std::min(left, kServerAttemptLimit), *pid);
    ::close(report);
    if (line == std::to_string(candidate)) {
      number = candidate;
      lock_ = *lock;
      break;
    }
    // Not this number: the server goes, and its claim with it.
    const bool exited = session_of(*pid) < 0;
    // Where a stuck server waits, for the message.
    std::string waits;
    if (!exited) {
      std::ifstream wchan("/proc/" + std::to_string(*pid) + "/wchan");
      std::getline(wchan, waits);
      std::error_code unreadable;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/task", unreadable)) {
        std::ifstream comm(task.path() / "comm"), wc(task.path() / "wchan");
        std::string c, w;
        std::getline(comm, c);
        std::getline(wc, w);
        waits += " " + c + ":" + w;
      }
    }
    end_session(*pid);
    std::erase_if(children_, [&](const Child& c) { return c.pid == *pid; });
    release_display_number(*lock);
    tried += (tried.empty() ? ":" : ", :") + std::to_string(candidate);
    why = std::string(exited ? "Xvfb exited before it reported its display"
                             : "Xvfb did not report its display (waiting in" + waits + ")") +
          " (tried " + tried + ")" + log_tail("xvfb");
    // A server that fails on every number is broken, not unlucky.
    if (++attempts >= kServerAttempts)
      break;
  }
  if (number < 0)
    return std::unexpected(why);
  number_ = static_cast<int>(number);
  name_ = ":" + std::to_string(number_);
  set("DISPLAY", name_);
  set("XAUTHORITY", authority);
  set("GDK_BACKEND", "x11");
  // Never a bus of the desktop the tests were started from (or of another display of this process):
  // these stay unset until this display's own buses run.
  set("DBUS_SESSION_BUS_ADDRESS", "");
  set("AT_SPI_BUS_ADDRESS", "");
  // Without the accessibility bus, GTK must not go looking for one (on the session bus or through
  // the display's root window).
  set("NO_AT_BRIDGE", "1");
  // No desktop session's portals or settings daemons: the defaults are what the tests expect.
  set("XDG_SESSION_TYPE", "x11");
  set("WAYLAND_DISPLAY", "");
  apply_environment();
  return {};
}

std::expected<void, std::string> Display::start_bus() {
  // A bus that starts nothing by itself: with the distribution's session configuration, the first
  // client that asks for a well-known name (the engine asks for the accessibility bus, the credential
  // store for the Secret Service) would start the desktop's own services inside the test. Services a
  // test wants are started here, by name.
  const std::string config = folder_ + "/session-bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           "  \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << folder_
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out)
      return std::unexpected("cannot write the session bus configuration " + config);
  }
  int report = -1;
  auto pid = spawn("session-bus",
                   {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=3"},
                   3, report);
  if (!pid)
    return std::unexpected(pid.error());
  const std::string address = read_line(report, kStartLimit, *pid);
  ::close(report);
  if (address.empty())
    return std::unexpected("the session bus did not start" + log_tail("session-bus"));
  set("DBUS_SESSION_BUS_ADDRESS", address);
  apply_environment();
  return {};
}

std::expected<void, std::string> Display::start_accessibility() {
  int unused = -1;
  // Its bus's socket goes under the runtime folder, keyed by display number only: a folder of ours
  // keeps it apart from any other launcher's and goes with the display.
  auto pid = spawn("accessibility-bus", {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, -1,
                   unused, {{"XDG_RUNTIME_DIR", folder_}});
  if (!pid)
    return std::unexpected(pid.error());
  // The launcher owns org.a11y.Bus on the session bus once its own bus runs; it hands out the address.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string address;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid)
      return std::unexpected("the accessibility bus launcher exited" + log_tail("accessibility-bus"));
    auto asked = run_tool({"dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                           "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                          environment_, 5s);
    if (!asked)
      return std::unexpected(asked.error());
    if (asked->exit_code == 0 && !trim(asked->out).empty()) {
      address = trim(asked->out);
      address.erase(0, address.find_first_not_of(' '));
      break;
    }
    last = trim(asked->err);
    std::this_thread::sleep_for(50ms);
  }
  if (address.empty())
    return std::unexpected("the accessibility bus did not answer (" + last + ")" +
                           log_tail("accessibility-bus"));
  // Applications that ask whether assistive technology is on (rather than always exposing their tree)
  // are told it is.
  run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
            "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
            "variant:boolean:true"},
           environment_, 5s);
  // The registry is started by the accessibility bus on first use; asking it once now keeps that
  // start out of the first test's time limits.
  auto registry =
      run_tool({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.a11y.atspi.Registry",
                "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties.Get",
                "string:org.a11y.atspi.Accessible", "string:ChildCount"},
               environment_, kStartLimit);
  if (!registry || registry->exit_code != 0)
    return std::unexpected("the accessibility registry did not answer (" +
                           (registry ? trim(registry->err) : registry.error()) + ")");
  accessibility_bus_ = address;
  set("AT_SPI_BUS_ADDRESS", address);
  set("NO_AT_BRIDGE", "");
  accessibility_ = true;
  apply_environment();
  return {};
}

std::expected<void, std::string> Display::start_window_manager() {
  int unused = -1;
  auto pid = spawn("window-manager", {"openbox", "--sm-disable"}, -1, unused);
  if (!pid)
    return std::unexpected(pid.error());
  // The manager is up once it names its check window on the root window.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid)
      return std::unexpected("openbox exited at start" + log_tail("window-manager"));
    auto asked =
        run_tool({"xprop", "-display", name_, "-root", "_NET_SUPPORTING_WM_CHECK"}, environment_, 5s);
    if (!asked)
      return std::unexpected(asked.error());
    if (asked->exit_code == 0 && asked->out.find("window id #") != std::string::npos)
      return wait_until_windows_are_managed(*pid, deadline);
    std::this_thread::sleep_for(25ms);
  }
  return std::unexpected("openbox did not take the display" + log_tail("window-manager"));
}

// openbox names its check window well before it takes requests, and a window mapped in between is
// never managed, so never shown (a test's first window, made right after the check, waited for ever).
// The manager is ready once it has shown a window of ours: a probe it missed is replaced by another.
std::expected<void, std::string> Display::wait_until_windows_are_managed(
    pid_t manager, std::chrono::steady_clock::time_point deadline) {
  auto probe_wait = 500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(manager, nullptr, WNOHANG) == manager)
      return std::unexpected("openbox exited at start" + log_tail("window-manager"));
    auto probe = spawn_process({"xev", "-display", name_, "-event", "structure", "-name", "lyceo-probe"},
                               child_environment({}), true, false, {});
    if (!probe)
      return std::unexpected(probe.error());
    bool shown = false;
    std::string events;
    const auto probe_end = std::min(deadline, std::chrono::steady_clock::now() + probe_wait);
    while (!shown) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(probe_end - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd p{probe->out, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        break;
      char buffer[4096];
      const ssize_t n = ::read(probe->out, buffer, sizeof buffer);
      if (n <= 0)
        break;
      events.append(buffer, static_cast<std::size_t>(n));
      shown = events.find("\nMapNotify") != std::string::npos;
    }
    ::close(probe->out);
    end_session(probe->pid);
    if (shown)
      return forget_probe(events, deadline);
    // A loaded machine may just be slow to manage it: the next probe waits longer.
    probe_wait = std::min<std::chrono::milliseconds>(probe_wait * 2, 8s);
  }
  return std::unexpected("openbox never showed a window" + log_tail("window-manager"));
}

// The probe is gone once the manager no longer lists it, so no test sees a window it did not make.
std::expected<void, std::string> Display::forget_probe(const std::string& events,
                                                       std::chrono::steady_clock::time_point deadline) {
  // xev's first line: "Outer window is 0x400001, inner window is 0x400002".
  const std::string prefix = "Outer window is ";
  const auto at = events.find(prefix);
  if (at == std::string::npos)
    return std::unexpected("the window manager's probe did not name its window: " + events.substr(0, 200));
  const auto start = at + prefix.size();
  const std::string id = events.substr(start, events.find(',', start) - start);
  while (std::chrono::steady_clock::now() < deadline) {
    auto listed = run_tool({"xprop", "-display", name_, "-root", "_NET_CLIENT_LIST"}, environment_, 5s);
    if (!listed)
      return std::unexpected(listed.error());
    const std::string& out = listed->out;
    const auto found = out.find(id);
    const bool still =
        found != std::string::npos &&
        (found + id.size() == out.size() || out[found + id.size()] == ',' || out[found + id.size()] == '\n');
    if (listed->exit_code == 0 && !still)
      return {};
    std::this_thread::sleep_for(25ms);
  }
  return std::unexpected("openbox still lists its probe window " + id);
}

std::expected<void, std::string> Display::start_compositor() {
  xcb_connection_t* c = ::xcb_connect(name_.c_str(), nullptr);
  if (::xcb_connection_has_error(c)) {
    ::xcb_disconnect(c);
    return std::unexpected("cannot connect to " + name_ + " to look for the compositing manager");
  }
  struct Disconnect {
    xcb_connection_t* c;
    ~Disconnect() { ::xcb_disconnect(c); }
  } disconnect{c};
  // The selection of screen 0, the only screen the server has.
  const std::string selection = "_NET_WM_CM_S0";
  auto interned = ::xcb_intern_atom_reply(
      c, ::xcb_intern_atom(c, 0, static_cast<std::uint16_t>(selection.size()), selection.c_str()), nullptr);
  if (!interned)
    return std::unexpected("the server did not name the atom " + selection);
  const xcb_atom_t atom = interned->atom;
  std::free(interned);
  auto owner = [&]() -> xcb_window_t {
    auto reply = ::xcb_get_selection_owner_reply(c, ::xcb_get_selection_owner(c, atom), nullptr);
    const xcb_window_t window = reply ? reply->owner : XCB_NONE;
    std::free(reply);
    return window;
  };
  if (owner() != XCB_NONE)
    return std::unexpected("another compositing manager already holds " + selection + " on " + name_);
  int unused = -1;
  // The simple mode: no shadows or fades, so what a window shows is its own pixels, blended by their
  // alpha where its visual has one.
  auto pid = spawn("compositor", {"xcompmgr", "-n"}, -1, unused);
  if (!pid)
    return std::unexpected(pid.error());
  // It composites once it holds the selection (it takes it after redirecting the windows).
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid)
      return std::unexpected("xcompmgr exited at start" + log_tail("compositor"));
    if (owner() != XCB_NONE)
      return {};
    if (::xcb_connection_has_error(c))
      return std::unexpected("the connection to " + name_ +
                             " broke while waiting for the compositing manager");
    std::this_thread::sleep_for(25ms);
  }
  return std::unexpected("xcompmgr never took " + selection + log_tail("compositor"));
}

std::expected<std::vector<std::uint8_t>, std::string> Display::screenshot(const std::string& window) const {
  // import waits for a click to pick a window when the one named does not exist: ask first.
  if (window != "root") {
    auto known = run_tool({"xwininfo", "-display", name_, "-id", window}, environment_, 10s);
    if (!known)
      return std::unexpected(known.error());
    if (known->exit_code != 0)
      return std::unexpected("no window " + window + ": " + trim(known->err));
  }
  auto taken = run_tool({"import", "-display", name_, "-window", window, "png:-"}, environment_, 20s);
  if (!taken)
    return std::unexpected(taken.error());
  if (taken->exit_code != 0)
    return std::unexpected("import failed: " + trim(taken->err));
  return std::vector<std::uint8_t>(taken->out.begin(), taken->out.end());
}

void Display::stop() {
  // The last started first: the window manager and the buses before the server they talk to.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it)
    end_session(it->pid);
  children_.clear();
  // The number is free again once its server is gone.
  release_display_number(lock_);
  lock_ = {};
  bus_ = accessibility_ = window_manager_ = compositor_ = false;
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
  }
}

std::expected<ImageFacts, std::string> inspect_png(std::span<const std::uint8_t> png, Region region) {
  auto decoded = testpng::decode(png, SPNG_FMT_RGB8);
  if (!decoded)
    return std::unexpected("not a PNG: " + decoded.error());
  ImageFacts facts;
  facts.width = decoded->ihdr.width;
  facts.height = decoded->ihdr.height;
  const std::uint32_t x0 = std::min(region.x, facts.width);
  const std::uint32_t y0 = std::min(region.y, facts.height);
  const std::uint32_t x1 = region.width ? std::min(facts.width, x0 + region.width) : facts.width;
  const std::uint32_t y1 = region.height ? std::min(facts.height, y0 + region.height) : facts.height;
  std::unordered_map<std::uint32_t, std::size_t> counts;
  std::size_t total = 0;
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint8_t* p = &decoded->pixels[(static_cast<std::size_t>(y) * facts.width + x) * 3];
      ++counts[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
      ++total;
    }
  facts.colours = counts.size();
  if (total == 0)
    return facts;
  std::size_t most = 0;
  for (const auto& [colour, count] : counts)
    if (count > most) {
      most = count;
      facts.dominant = colour;
    }
  facts.dominant_share = static_cast<double>(most) / static_cast<double>(total);
  return facts;
}

::testing::AssertionResult NotBlank(std::span<const std::uint8_t> png, Region region,
                                    double min_other_share) {
  auto facts = inspect_png(png, region);
  if (!facts)
    return ::testing::AssertionFailure() << facts.error();
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06x", facts->dominant);
  if (facts->colours <= 1)
    return ::testing::AssertionFailure()
           << "the image (" << facts->width << "x" << facts->height << ") is one colour, " << colour;
  if (1.0 - facts->dominant_share < min_other_share)
    return ::testing::AssertionFailure() << "the image (" << facts->width << "x" << facts->height << ") is "
                                         << facts->dominant_share * 100 << "% " << colour;
  return ::testing::AssertionSuccess()
         << facts->colours << " colours, " << facts->dominant_share * 100 << "% " << colour;
}

::testing::AssertionResult PngOfSize(std::span<const std::uint8_t> png, std::uint32_t width,
                                     std::uint32_t height) {
  auto facts = inspect_png(png);
  if (!facts)
    return ::testing::AssertionFailure() << facts.error();
  if (facts->width != width || facts->height != height)
    return ::testing::AssertionFailure()
           << "the image is " << facts->width << "x" << facts->height << ", not " << width << "x" << height;
  return ::testing::AssertionSuccess() << "the image is " << width << "x" << height;
}

}  // namespace displaytest
