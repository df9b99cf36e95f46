// The page engine's start, both under the private Xvfb of the display harness:
//   ProgramToFirstPaint  the program with the engine (BREVARO_BACKEND=webkitgtk), from exec until its log
//                        says the sign-in page first painted;
//   FloorToFirstPaint    webkit_floor, a minimal WebKitGTK window of ours showing the same page from the
//                        same front-end folder through the same kind of scheme, until it prints the same
//                        line: the least any WebKitGTK program pays for that page on this machine.
// The starts are taken in 20 interleaved pairs (the program, the floor, the program, the floor...), so
// that a machine busier at one moment than at another weighs on both sides alike; each benchmark then
// reports its own 20 starts, one a repetition (the wall time from exec to the line). Counters: `rss_kb`,
// the resident memory at that moment of the process and every process it started (the engine's web and
// network processes count: that is what the engine costs), and `line_ms`, the time the line itself
// reports (from the process's start, in clock ticks).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program_rig.hpp"
#include "support/display.hpp"
#include "support/processes.hpp"

namespace {

using namespace apptest;
using Clock = std::chrono::steady_clock;

// The line both programs log once the sign-in page has been painted; the number of milliseconds
// follows it.
constexpr std::string_view kFirstPaintLine = "first paint of lyceo-sign-in after ";
constexpr auto kLimit = std::chrono::seconds(60);

// The resident memory of `root` and all its descendants (a process that left its parent's session
// still counts while it is a descendant).
double tree_rss_kb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (pid_t pid : proctest::all_pids())
    if (auto s = proctest::stat_of(pid))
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
    total += proctest::resident_kb(pid);
  return total;
}

// Starts `argv` as the leader of a session of its own, standard output appended to `out`.
pid_t start(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& out) {
  const std::vector<char*> cargv = proctest::c_strings(argv);
  std::vector<std::string> envs = env;
  const std::vector<char*> cenv = proctest::c_strings(envs);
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
    for (pid_t pid : proctest::all_pids())
      if (auto s = proctest::stat_of(pid); s && s->sid == leader)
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

// The environment of a fresh start on the harness's display: the display's variables over the
// program's own (`vars`).
std::vector<std::string> environment_of(const displaytest::Display& display,
                                        std::map<std::string, std::string> vars) {
  overlay(vars, display.environment());
  std::vector<std::string> out;
  for (const auto& [name, value] : vars)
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

// What one start of a program is: its command line, its environment besides the display's (for a
// fresh start in `dir`), and the files it reports its first paint in.
struct Start {
  std::string what;  // for the skip texts
  std::vector<std::string> argv;
  std::function<std::map<std::string, std::string>(const TempDir& dir)> vars;
  std::function<std::vector<fs::path>(const TempDir& dir, const fs::path& out)> files;
};

// One start: the wall time from exec to its first-paint line, the line's own figure and the memory
// then; or why there is none.
struct Sample {
  double seconds = 0, line_ms = 0, rss_kb = 0;
  std::string error;
};

Sample one_start(const displaytest::Display& display, const Start& how) {
  TempDir dir;
  const fs::path out = dir.path / "output.txt";
  const auto env = environment_of(display, how.vars(dir));
  const auto t0 = Clock::now();
  const pid_t pid = start(how.argv, env, out);
  if (pid < 0)
    return {.error = how.what + " did not start"};
  auto painted = wait_for_paint(pid, [&] { return how.files(dir, out); });
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!painted) {
    stop(pid);
    return {.error =
                how.what + " reported no first paint of the sign-in page: " + read_all(out).substr(0, 400)};
  }
  Sample sample{.seconds = elapsed, .line_ms = *painted, .rss_kb = tree_rss_kb(pid)};
  stop(pid);
  return sample;
}

Start program_start() {
  return {.what = "the program",
          .argv = {LYCEO_APP_EXECUTABLE},
          .vars =
              [](const TempDir& dir) {
                auto vars = fresh_start(dir, dir.path / "driver.sock");
                vars["BREVARO_BACKEND"] = "webkitgtk";
                return vars;
              },
          // The program logs the line to its log file.
          .files =
              [](const TempDir& dir, const fs::path& out) {
                std::vector<fs::path> files{out};
                std::error_code ec;
                for (const auto& entry :
                     fs::directory_iterator(dir.path / "state" / "ai.kelmora.lyceo" / "logs", ec))
                  files.push_back(entry.path());
                return files;
              }};
}

Start floor_start() {
  return {.what = "webkit_floor",
          .argv = {LYCEO_WEBKIT_FLOOR, LYCEO_DIST_FOLDER},
          // The same kind of fresh folders as the program's start.
          .vars =
              [](const TempDir& dir) {
                auto vars = fresh_start(dir, dir.path / "driver.sock");
                vars.erase("BREVARO_BACKEND");
                vars.erase("BREVARO_DRIVER_SOCKET");
                return vars;
              },
          .files = [](const TempDir&, const fs::path& out) { return std::vector<fs::path>{out}; }};
}

constexpr int kPairs = 20;

struct Pairs {
  std::vector<Sample> program, floor;
  std::string error;
};

// The pairs, taken once for both benchmarks: the program's start and the floor's in turn.
const Pairs& pairs(const displaytest::Display& display) {
  static const Pairs taken = [&display] {
    Pairs p;
    const Start program = program_start(), floor = floor_start();
    for (int i = 0; i < kPairs && p.error.empty(); ++i) {
      p.program.push_back(one_start(display, program));
      p.floor.push_back(one_start(display, floor));
      for (const Sample* s : {&p.program.back(), &p.floor.back()})
        if (!s->error.empty())
          p.error = s->error;
    }
    return p;
  }();
  return taken;
}

// Reports the starts of one side of the pairs, one a repetition; `next` is the side's next start.
void first_paint(benchmark::State& state, std::vector<Sample> Pairs::*side, std::size_t& next) {
  auto* display = display_or_skip(state);
  if (!display)
    return;
  const Pairs& p = pairs(*display);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const Sample& sample = (p.*side).at(next++ % kPairs);
  for (auto _ : state)
    state.SetIterationTime(sample.seconds);
  state.counters["rss_kb"] = sample.rss_kb;
  state.counters["line_ms"] = sample.line_ms;
}

// One repetition for each start of a side, timed by hand (from exec to the line).
void each_start(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(1)->Repetitions(kPairs)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
}

void BM_ProgramToFirstPaint(benchmark::State& state) {
  static std::size_t next = 0;
  first_paint(state, &Pairs::program, next);
}
BENCHMARK(BM_ProgramToFirstPaint)->Apply(each_start);

void BM_FloorToFirstPaint(benchmark::State& state) {
  static std::size_t next = 0;
  first_paint(state, &Pairs::floor, next);
}
BENCHMARK(BM_FloorToFirstPaint)->Apply(each_start);

}  // namespace
