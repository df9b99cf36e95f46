// The program's descriptors stay its own: with the page engine up (its web and network processes
// started), the local service running and the main window showing, no process below the program
// holds a socket, pipe or file that the program holds. The engine starts its processes keeping every
// descriptor that is not close-on-exec, so one made without the flag (a listening socket, say, or a
// file the engine's library opened in the program: its random device, the kernel's memory figures)
// would be open in the process that runs page content.

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "support/processes.hpp"

namespace {

using namespace apptest;

// What each descriptor of `pid` refers to, as /proc names it ("socket:[123]", "pipe:[45]", a path),
// by descriptor number; empty when the process is gone or its descriptors cannot be read.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec)
      out.emplace(std::stoi(entry.path().filename().string()), target.string());
  }
  return out;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process whose chain of parents reaches `root`.
std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (pid_t pid : proctest::all_pids())
    if (auto st = proctest::stat_of(pid))
      parent[pid] = st->ppid;
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// A descriptor that can only be one object's: a socket, a pipe, a file or folder. Anonymous inodes
// (an eventfd, an epoll set) all read alike, and a shared memory file is handed to the engine's
// processes on purpose, over their sockets.
bool distinct_object(const std::string& target) {
  if (target.starts_with("socket:[") || target.starts_with("pipe:["))
    return true;
  return target.starts_with('/') && !target.starts_with("/memfd:") && !target.starts_with("/dev/");
}

// A file any process may open for itself (a device such as the random one, the kernel's figures under
// /proc and /sys): the same path in two processes says nothing, the same open file does.
bool shared_file(const std::string& target) {
  return target.starts_with("/dev/") || target.starts_with("/proc/") || target.starts_with("/sys/");
}

// Whether descriptor `fd_a` of `a` and `fd_b` of `b` are one open file (the kernel's own comparison);
// none where the kernel cannot say.
std::optional<bool> same_open_file(pid_t a, int fd_a, pid_t b, int fd_b) {
  const long r = ::syscall(SYS_kcmp, a, b, KCMP_FILE, fd_a, fd_b);
  if (r < 0)
    return std::nullopt;
  return r == 0;
}

TEST(EngineDescriptors, NoProcessBelowTheProgramHoldsADescriptorOfTheProgram) {
  LYCEO_REQUIRE_DISPLAY(display);
  EngineProgram engine(display, [](SignInRig& rig) { rig.use_service_scenario("{}"); });
  ASSERT_TRUE(engine.failure.empty()) << engine.failure;
  ASSERT_TRUE(main_window_shows(*engine.driver)) << engine.rig.errors();
  const pid_t program = engine.program->pid();

  // The engine's processes for the main window's page, and the local service (by their short names).
  std::vector<pid_t> below;
  std::set<std::string> names;
  for (const auto until = std::chrono::steady_clock::now() + kStartWait;
       std::chrono::steady_clock::now() < until;) {
    below = descendants_of(program);
    names.clear();
    for (pid_t pid : below)
      names.insert(command_of(pid));
    if (names.contains("WebKitWebProces") && names.contains("WebKitNetworkPr"))
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(names.contains("WebKitWebProces")) << ::testing::PrintToString(names);
  ASSERT_TRUE(names.contains("WebKitNetworkPr")) << ::testing::PrintToString(names);

  std::map<std::string, int> ours;
  for (const auto& [fd, target] : descriptors_of(program))
    if (distinct_object(target))
      ours.emplace(target, fd);
  ASSERT_FALSE(ours.empty());
  // What the program was started with is not its own: its standard streams, handed down on purpose,
  // and whatever this test's own parents left open for it.
  const auto standard = descriptors_of(program);
  std::set<std::string> inherited;
  for (int fd = 0; fd <= 2; ++fd)
    if (standard.contains(fd))
      inherited.insert(standard.at(fd));
  for (const auto& [fd, target] : descriptors_of(::getpid()))
    inherited.insert(target);

  // A shared file the program got from this test is no descriptor of its own either.
  const auto this_test = descriptors_of(::getpid());
  auto from_this_test = [&](int fd) {
    for (const auto& [test_fd, target] : this_test)
      if (same_open_file(::getpid(), test_fd, program, fd).value_or(false))
        return true;
    return false;
  };

  // And no socket, pipe, file or event of the program can be handed down: each is close-on-exec
  // ("flags:" in octal), the files the engine's library opened in the program too. The library opens
  // some of those on threads of its own whenever it likes (its memory monitor's, a few seconds in);
  // the program marks them within a second or so (and before it lets the engine start a process).
  auto not_close_on_exec = [&] {
    std::map<int, std::string> open;
    for (const auto& [fd, target] : descriptors_of(program)) {
      if (fd <= 2 || (!shared_file(target) && inherited.contains(target)) ||
          !(distinct_object(target) || shared_file(target) || target.starts_with("anon_inode:")))
        continue;
      if (shared_file(target) && from_this_test(fd))
        continue;
      std::ifstream info("/proc/" + std::to_string(program) + "/fdinfo/" + std::to_string(fd));
      std::string line;
      while (std::getline(info, line) && !line.starts_with("flags:")) {
      }
      if (line.empty())
        continue;  // closed meanwhile
      if ((std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) == 0)
        open.emplace(fd, target);
    }
    return open;
  };
  // The monitor's files, once it has opened them (it does not run where the system watches memory
  // pressure for it).
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    const auto now = descriptors_of(program);
    if (std::any_of(now.begin(), now.end(), [](const auto& d) { return d.second == "/proc/meminfo"; }))
      break;
  }
  std::map<int, std::string> handed_down = not_close_on_exec();
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       !handed_down.empty() && std::chrono::steady_clock::now() < until; handed_down = not_close_on_exec())
    std::this_thread::sleep_for(100ms);
  for (const auto& [fd, target] : handed_down)
    ADD_FAILURE() << "the program's descriptor " << fd << ", " << target << ", is not close-on-exec";

  int looked_at = 0;
  for (pid_t pid : below) {
    const auto held = descriptors_of(pid);
    looked_at += held.empty() ? 0 : 1;
    for (const auto& [fd, target] : held) {
      if (fd <= 2)
        continue;
      if (shared_file(target)) {
        // The same open file as one the program holds (and did not get from this test).
        for (const auto& [program_fd, program_target] : standard)
          if (program_fd > 2 && program_target == target &&
              same_open_file(pid, fd, program, program_fd).value_or(false) && !from_this_test(program_fd))
            ADD_FAILURE() << command_of(pid) << " (" << pid << ") holds descriptor " << fd << ", " << target
                          << ", the program's " << program_fd;
        continue;
      }
      if (inherited.contains(target) || !ours.contains(target))
        continue;
      ADD_FAILURE() << command_of(pid) << " (" << pid << ") holds descriptor " << fd << ", " << target
                    << ", which the program holds as " << ours.at(target);
    }
  }
  EXPECT_GE(looked_at, 2) << "the descriptors of the processes below the program could not be read";
}

}  // namespace
