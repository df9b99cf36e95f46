// The desktop's exit request by signal: the first SIGINT or SIGTERM asks to quit once, a second ends
// the process at once, and the previous handlers come back when the watcher goes.

#include "shell/exit_signals.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/app_rig.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ExitSignals, TheFirstSignalAsksToQuitOnceAndTheHandlersAreRestored) {
  std::atomic<int> first{0};
  std::atomic<int> calls{0};
  {
    shell::ExitSignals signals(
        [&](int sig) {
          first = sig;
          ++calls;
        },
        false);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(fwtest::eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(first.load(), SIGTERM);
    EXPECT_EQ(signals.second_signal(), 0);

    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(signals.second_signal(), SIGINT);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
  }
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

// A quit that never finishes: the second signal still ends the process, with 128 + its number.
TEST(ExitSignals, ASecondSignalEndsAStuckQuitAtOnce) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    shell::ExitSignals signals([](int) {
      while (true)
        std::this_thread::sleep_for(1h);
    });
    ::raise(SIGINT);
    std::this_thread::sleep_for(100ms);  // the quit has begun and hangs
    ::raise(SIGTERM);
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

}  // namespace
