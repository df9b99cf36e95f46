// Starting a child: its arguments, environment, descriptors and signals; waiting for it; its whole
// tree contained and stopped; the capture helper's shape of child.

#include "os/spawn.hpp"
#include "os/capture_helper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process_rig.hpp"

namespace {

using namespace ostest;

// --- Spawning ------------------------------------------------------------------------------------

TEST(Spawn, PassesArgumentsUnchangedWithoutAShell) {
  auto child = start({.program = "/bin/echo", .args = {"a  b", "$HOME", "*", "ünï", "'q'"}});
  EXPECT_EQ(read_all(child.take_stdout()), "a  b $HOME * ünï 'q'\n");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, std::nullopt}));
}

TEST(Spawn, FailuresAreReportedAndLeaveNothingRunning) {
  auto relative = os::spawn({.program = "bin/echo"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "program path must be absolute: bin/echo");

  auto missing = os::spawn({.program = "/nonexistent/diroziriduz-oza"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  TempDir dir;
  std::ofstream(dir.path / "plain") << "not a program\n";
  fs::permissions(dir.path / "plain", fs::perms::owner_read | fs::perms::owner_write);
  auto not_executable = os::spawn({.program = dir.path / "plain"});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");

  auto bad_cwd = os::spawn({.program = "/bin/true", .working_directory = "/nonexistent-folder"});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(),
            "cannot enter the working directory /nonexistent-folder: No such file or directory (os error 2)");
}

TEST(Spawn, ChildGetsExactlyTheGivenEnvironment) {
  os::Environment env;
  env.set("A", "1");
  env.set("B", "two words=and more");
  env.set("C", "dropped");
  env.remove("C");
  env.set("A", "later wins");
  auto lines = split_lines(run_helper_output({"env"}, env));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"A=later wins", "B=two words=and more"}));

  ::setenv("LYCEO_OS_TEST_VARIABLE", "seen", 1);
  auto inherited = os::Environment::inherit();
  EXPECT_EQ(inherited.get("LYCEO_OS_TEST_VARIABLE"), "seen");
  ::unsetenv("LYCEO_OS_TEST_VARIABLE");
  EXPECT_EQ(inherited.get("LYCEO_OS_TEST_VARIABLE"), "seen") << "a snapshot, not a view";
}

TEST(Spawn, ChildStartsCleanOwnGroupNoInheritedDescriptorsDefaultSignalsNullStdin) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without close-on-exec
  auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  EXPECT_EQ(split_lines(run_helper_output({"fds"})), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(split_lines(run_helper_output({"signals"})),
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  auto ids = split_lines(run_helper_output({"ids"}));
  ASSERT_EQ(ids.size(), 1u);
  int pid = 0, pgid = 0;
  std::istringstream(ids[0]) >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, ::getpgrp());
  EXPECT_EQ(run_helper_output({"stdin"}), "eof\n");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGUSR2, old_usr2);
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST(Spawn, ChildNeverSeesOurSocketsOrTheDriverVariable) {
  // What an event loop leaves open: a socket without close-on-exec, and a plain descriptor.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  const int plain_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain_fd, 0);
  os::Environment env;
  env.set("BREVARO_DRIVER_SOCKET", "/tmp/driver.sock");
  env.set("KEPT", "1");

  EXPECT_EQ(split_lines(run_helper_output({"fds"}, env)), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(split_lines(run_helper_output({"env"}, env)), (std::vector<std::string>{"KEPT=1"}));
  ::close(socket_fd);
  ::close(plain_fd);
}

// --- Exit and waiting ----------------------------------------------------------------------------

TEST(Wait, ExitCodesSignalsAndTheirText) {
  auto failing = start({.program = "/bin/false", .pipe_output = false});
  auto status = failing.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{1, std::nullopt}));
  EXPECT_FALSE(status->success());
  EXPECT_EQ(os::describe(*status), "code=Some(1) signal=None");

  auto sleeper = start({.program = "/bin/sleep", .args = {"30"}, .pipe_output = false});
  auto early = sleeper.wait_for(30ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto polled = sleeper.try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);
  ASSERT_TRUE(sleeper.kill_tree());
  auto killed = sleeper.wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(os::describe(*killed), "code=None signal=Some(9)");
  auto again = sleeper.try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *killed) << "the status is kept once reaped";
  EXPECT_TRUE(sleeper.kill_tree()) << "killing a finished tree is not an error";
}

TEST(Wait, ExitFdBecomesReadableWhenTheChildEnds) {
  auto child = start({.program = "/bin/sleep", .args = {"0.05"}, .pipe_output = false});
  ASSERT_GE(child.exit_fd(), 0);
  pollfd p{child.exit_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  auto status = child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

// --- The process tree ----------------------------------------------------------------------------

// The group id of an ended child is ours only while its zombie is kept: once reaped, the id may go to
// an unrelated process that makes a group of its own, and a late group kill would reach that one.
TEST(Tree, EndedChildIsKeptUntilTheGroupKillHasRun) {
  auto child = start({.program = "/bin/sh", .args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!; exit 0"}});
  const pid_t leader = child.pid();
  const pid_t grandchild = std::stoi(read_all(child.take_stdout()));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  std::ifstream stat("/proc/" + std::to_string(leader) + "/stat");
  ASSERT_TRUE(stat) << "the ended child was reaped before its group was killed";
  EXPECT_FALSE(process_gone(grandchild));
  EXPECT_EQ(::getpgid(grandchild), leader);

  ASSERT_TRUE(child.kill_tree());
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  ASSERT_TRUE(child.try_wait() && *child.try_wait()) << "the status is still there";
  child.release();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader))) << "reaped after the group kill";
}

TEST(Tree, ReleaseKillsWhatIsLeftOfTheGroupAndThenReaps) {
  pid_t leader = 0, grandchild = 0;
  {
    auto child = start({.program = "/bin/sh", .args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!; exit 0"}});
    leader = child.pid();
    grandchild = std::stoi(read_all(child.take_stdout()));
    ASSERT_TRUE(child.wait());
    EXPECT_FALSE(process_gone(grandchild));
  }
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader)));
}

TEST(Tree, KillTreeReachesGrandchildren) {
  StandIn service(R"({"spawnGrandchildren": 2})");
  auto child = start(service.options());
  auto pids = service.grandchildren(2);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids)
    EXPECT_FALSE(process_gone(pid));
  ASSERT_TRUE(child.kill_tree());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  for (pid_t pid : pids)
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
}

TEST(Tree, DroppingTheChildStopsItsTree) {
  StandIn service(R"({"spawnGrandchildren": 1})");
  pid_t pid;
  std::vector<pid_t> pids;
  {
    auto child = start(service.options());
    pid = child.pid();
    pids = service.grandchildren(1);
    ASSERT_EQ(pids.size(), 1u);
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); }));
}

TEST(Tree, ChildDiesWithTheProcessThatSpawnedIt) {
  // The helper starts a sleeper through os::spawn and ends without cleaning up.
  std::string out = run_helper_output({"spawn-and-exit"});
  pid_t grandchild = std::stoi(out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << "parent-death signal did not fire";
}

TEST(Tree, SigtermEndsTheServiceUnlessItIgnoresIt) {
  {
    StandIn polite("{}");
    auto child = start(polite.options());
    LineQueue out;
    os::LineReader reader(child.take_stdout(), [&](os::OutputLine l) { return out.push(std::move(l)); });
    ASSERT_TRUE(out.wait_for_prefix("brevaro:server-ready:"));
    ASSERT_TRUE(child.signal_group(SIGTERM));
    auto status = child.wait_for(5s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, (os::ExitStatus{143, std::nullopt}));
  }
  StandIn stubborn(R"({"ignoreSigterm": true})");
  auto child = start(stubborn.options());
  LineQueue out;
  os::LineReader reader(child.take_stdout(), [&](os::OutputLine l) { return out.push(std::move(l)); });
  ASSERT_TRUE(out.wait_for_prefix("brevaro:server-ready:"));
  ASSERT_TRUE(child.signal_group(SIGTERM));
  ASSERT_TRUE(eventually([&] { return !stubborn.entries("signal").empty(); }));
  auto still = child.wait_for(100ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "SIGTERM was ignored";
  ASSERT_TRUE(child.kill_tree());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// The capture helper's shape of child: its input a pipe we write, its output a pipe, its errors
// discarded; a writer whose reader has gone gets a failure, not a signal.
TEST(Spawn, InputPipeAndDiscardedErrors) {
  os::SpawnOptions options;
  options.program = LYCEO_PROCESS_HELPER_PATH;
  options.args = {"stdin"};
  options.pipe_input = true;
  options.discard_stderr = true;
  auto child = os::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->take_stderr());
  os::UniqueFd input = child->take_stdin();
  ASSERT_TRUE(input);
  ASSERT_TRUE(os::capture_helper::write_all(input.get(), "request "));
  input.reset();
  EXPECT_EQ(read_all(child->take_stdout()), "request eof\n");
  EXPECT_EQ(child->wait()->code, 0);

  options.args = {"print", "x"};
  auto early = os::spawn(options);
  ASSERT_TRUE(early);
  os::UniqueFd to_early = early->take_stdin();
  ASSERT_TRUE(early->wait());
  EXPECT_FALSE(os::capture_helper::write_all(to_early.get(), std::string(1 << 20, 'y')));
}

TEST(CaptureHelperLaunch, PlanFromTheSystemFolder) {
  auto plan = os::capture_helper::plan(fs::path("/win/System32"), "ENC");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->program, fs::path("/win/System32/WindowsPowerShell/v1.0/powershell.exe"));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-MTA",
                                                  "-EncodedCommand", "ENC"}));
  const auto temp = os::capture_helper::temp_directory().string();
  EXPECT_EQ(plan->environment.to_strings(),
            (std::vector<std::string>{"PATH=/win/System32", "SystemRoot=/win", "TEMP=" + temp, "TMP=" + temp,
                                      "WINDIR=/win"}));
  EXPECT_EQ(os::capture_helper::plan(fs::path("/win/System32/"), "E")->program,
            fs::path("/win/System32/WindowsPowerShell/v1.0/powershell.exe"));
  EXPECT_EQ(os::capture_helper::plan(std::nullopt, "E").error(),
            os::capture_helper::PlanError::no_system_directory);
  EXPECT_EQ(os::capture_helper::plan(fs::path(""), "E").error(),
            os::capture_helper::PlanError::no_system_directory);
  EXPECT_EQ(os::capture_helper::plan(fs::path(std::string(32'768, 'a')), "E").error(),
            os::capture_helper::PlanError::no_system_directory);
  EXPECT_EQ(os::capture_helper::plan(fs::path("/"), "E").error(),
            os::capture_helper::PlanError::no_system_root);
}

}  // namespace
