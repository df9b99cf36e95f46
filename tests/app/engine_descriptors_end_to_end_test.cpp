// The program's descriptors stay its own: with the page engine up (its web and network processes
// started), the local service running and the main window showing, no process below the program
// holds a socket, pipe or file that the program holds. The engine starts its processes keeping every
// descriptor that is not close-on-exec, so one made without the flag (a listening socket, say) would
// be open in the process that runs page content.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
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

  // And no socket, pipe, file or event of the program can be handed down: each is close-on-exec
  // ("flags:" in octal). The engine's own random device is the engine's affair.
  for (const auto& [fd, target] : standard) {
    if (fd <= 2 || inherited.contains(target) ||
        !(distinct_object(target) || target.starts_with("anon_inode:")))
      continue;
    std::ifstream info("/proc/" + std::to_string(program) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line) && !line.starts_with("flags:")) {
    }
    if (line.empty())
      continue;  // closed meanwhile
    const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "the program's descriptor " << fd << ", " << target
                                     << ", is not close-on-exec";
  }

  int looked_at = 0;
  for (pid_t pid : below) {
    const auto held = descriptors_of(pid);
    looked_at += held.empty() ? 0 : 1;
    for (const auto& [fd, target] : held) {
      if (fd <= 2 || inherited.contains(target) || !ours.contains(target))
        continue;
      ADD_FAILURE() << command_of(pid) << " (" << pid << ") holds descriptor " << fd << ", " << target
                    << ", which the program holds as " << ours.at(target);
    }
  }
  EXPECT_GE(looked_at, 2) << "the descriptors of the processes below the program could not be read";
}

}  // namespace
