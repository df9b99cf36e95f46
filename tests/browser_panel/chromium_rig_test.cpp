// The page-engine rig itself: a test program that used the browser leaves no browser, no helper
// process and no profile folder behind when it ends.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "browser_panel/chromium_rig.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Whether a process of the group or the session that `leader` leads still runs (ended ones waiting
// to be reaped do not count).
bool session_runs(pid_t leader) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (rest >> state >> ppid >> pgrp >> session && (pgrp == leader || session == leader) && state != 'Z' &&
        state != 'X')
      return true;
  }
  return false;
}

TEST(ChromiumRig, ARunLeavesNoProcessAndNoProfileBehind) {
  if (::getenv("CDPTEST_REPORT"))
    GTEST_SKIP() << "the program this test runs";
  BPTEST_REQUIRE_BROWSER(browser);
  fwtest::TempDir dir;
  const fs::path report = dir.path / "browser";

  // This program again, for one engine test, telling where its browser ran.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=EvalInChromium.ValuesComeBackAsSortedCompactJson";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text = {"CDPTEST_REPORT=" + report.string()};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("CDPTEST_REPORT="))
      env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text)
    env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(report);
  pid_t browser_pid = -1;
  std::string profile;
  ASSERT_TRUE(in >> browser_pid >> profile) << "the run started no browser";
  ASSERT_GT(browser_pid, 1);
  const bool ended = fwtest::eventually([&] { return !session_runs(browser_pid); }, std::chrono::seconds(10));
  const bool removed = !fs::exists(profile);
  // Whatever the outcome, nothing of that run stays on this machine.
  ::kill(-browser_pid, SIGKILL);
  std::error_code ec;
  fs::remove_all(profile, ec);
  EXPECT_TRUE(ended) << "processes of the browser " << browser_pid << " still run";
  EXPECT_TRUE(removed) << profile;
}

}  // namespace
