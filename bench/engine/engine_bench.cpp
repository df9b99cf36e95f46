// The page engine's start, both under the private Xvfb of the display harness:
//   ProgramToFirstPaint  the program with the engine (BREVARO_BACKEND=webkitgtk), from exec until its log
//                        says the sign-in page first painted;
//   FloorToFirstPaint    webkit_floor, a minimal WebKitGTK window of ours showing the same page from the
//                        same front-end folder through the same kind of scheme, until it prints the same
//                        line: the least any WebKitGTK program pays for that page on this machine.
// Each repetition is one start (the wall time from exec to the line). Counters: `rss_kb`, the resident
// memory at that moment of the process and every process it started (the engine's web and network
// processes count: that is what the engine costs), and `line_ms`, the time the line itself reports
// (from the process's start, in clock ticks).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program_rig.hpp"
#include "support/display.hpp"

namespace {

using namespace apptest;
using Clock = std::chrono::steady_clock;

// The line both programs log once the sign-in page has been painted; the number of milliseconds
// follows it.
constexpr std::string_view kFirstPaintLine = "first paint of lyceo-sign-in after ";
constexpr auto kLimit = std::chrono::seconds(60);

struct Stat {
  pid_t ppid = 0;
  pid_t sid = 0;
};
std::optional<Stat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
    return std::nullopt;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  Stat s;
  pid_t pgrp = 0;
  rest >> state >> s.ppid >> pgrp >> s.sid;
  return s;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && pid > 0)
        out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  return out;
}

double rss_kb_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:"))
      return std::stod(line.substr(6));
  return 0;
}

// The resident memory of `root` and all its descendants (a process that left its parent's session
// still counts while it is a descendant).
double tree_rss_kb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (pid_t pid : all_pids())
    if (auto s = stat_of(pid))
      parent[pid] = s->ppid;
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.contains(ppid) && tree.insert(pid).second)
        grew = true;
  }
  double total = 0;
  for (pid_t pid : tree)
    total += rss_kb_of(pid);
  return total;
}

// Starts `argv` as the leader of a session of its own, standard output appended to `out`.
pid_t start(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = env;
  std::vector<char*> cenv;
  for (auto& e : envs)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data()) != 0)
    pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return pid;
}

// Ends `leader`'s session (the engine's processes with it) and reaps the leader.
void stop(pid_t leader) {
  auto signal_all = [leader](int sig) {
    ::kill(-leader, sig);
    for (pid_t pid : all_pids())
      if (auto s = stat_of(pid); s && s->sid == leader)
        ::kill(pid, sig);
  };
  signal_all(SIGTERM);
  const auto polite = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < polite && ::waitpid(leader, nullptr, WNOHANG) != leader)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  signal_all(SIGKILL);
  ::waitpid(leader, nullptr, WNOHANG);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number on the first-paint line of any file `files()` names, once one holds it; nullopt when
// `pid` ended or the time ran out.
template <typename Files>
std::optional<double> wait_for_paint(pid_t pid, Files files) {
  const auto end = Clock::now() + kLimit;
  while (Clock::now() < end) {
    for (const fs::path& file : files()) {
      const std::string text = read_all(file);
      if (auto at = text.find(kFirstPaintLine); at != std::string::npos) {
        const auto digits = at + kFirstPaintLine.size();
        const auto stop = text.find(' ', digits);
        if (stop != std::string::npos)
          return std::stod(text.substr(digits, stop - digits));
      }
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The environment of a fresh start in `dir` on the harness's display; the program's own variables
// (`vars`) over the display's.
std::vector<std::string> environment_of(const displaytest::Display& display,
                                        const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> all = vars;
  for (const auto& [name, value] : display.environment())
    if (!value.empty())
      all[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : all)
    out.push_back(name + "=" + value);
  return out;
}

displaytest::Display* display_or_skip(benchmark::State& state) {
  auto display = displaytest::Display::shared({.session_bus = true});
  if (!display) {
    state.SkipWithError(displaytest::unavailable_text(display.error()).c_str());
    return nullptr;
  }
  return *display;
}

void BM_ProgramToFirstPaint(benchmark::State& state) {
  auto* display = display_or_skip(state);
  if (!display)
    return;
  double rss = 0, line_ms = 0;
  for (auto _ : state) {
    TempDir dir;
    auto vars = fresh_start(dir, dir.path / "driver.sock");
    vars["BREVARO_BACKEND"] = "webkitgtk";
    const fs::path out = dir.path / "output.txt";
    const auto t0 = Clock::now();
    const pid_t pid = start({LYCEO_APP_EXECUTABLE}, environment_of(*display, vars), out);
    if (pid < 0) {
      state.SkipWithError("the program did not start");
      break;
    }
    const fs::path logs = dir.path / "state" / "ai.kelmora.lyceo" / "logs";
    auto painted = wait_for_paint(pid, [&] {
      std::vector<fs::path> files{out};
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(logs, ec))
        files.push_back(entry.path());
      return files;
    });
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!painted) {
      stop(pid);
      const std::string said = read_all(out);
      state.SkipWithError(
          ("the program logged no first paint of the sign-in page: " + said.substr(0, 400)).c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    rss = tree_rss_kb(pid);
    line_ms = *painted;
    stop(pid);
  }
  state.counters["rss_kb"] = rss;
  state.counters["line_ms"] = line_ms;
}
BENCHMARK(BM_ProgramToFirstPaint)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_FloorToFirstPaint(benchmark::State& state) {
  auto* display = display_or_skip(state);
  if (!display)
    return;
  double rss = 0, line_ms = 0;
  for (auto _ : state) {
    TempDir dir;
    // The same kind of fresh folders as the program's start.
    auto vars = fresh_start(dir, dir.path / "driver.sock");
    vars.erase("BREVARO_BACKEND");
    vars.erase("BREVARO_DRIVER_SOCKET");
    const fs::path out = dir.path / "output.txt";
    const auto t0 = Clock::now();
    const pid_t pid = start({LYCEO_WEBKIT_FLOOR, LYCEO_DIST_FOLDER}, environment_of(*display, vars), out);
    if (pid < 0) {
      state.SkipWithError("webkit_floor did not start");
      break;
    }
    auto painted = wait_for_paint(pid, [&] { return std::vector<fs::path>{out}; });
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!painted) {
      stop(pid);
      state.SkipWithError(("webkit_floor printed no first paint: " + read_all(out).substr(0, 400)).c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    rss = tree_rss_kb(pid);
    line_ms = *painted;
    stop(pid);
  }
  state.counters["rss_kb"] = rss;
  state.counters["line_ms"] = line_ms;
}
BENCHMARK(BM_FloorToFirstPaint)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
