// The desktop's exit request by signal: the first SIGINT or SIGTERM asks to quit once, a second ends
// the process at once, and the previous handlers come back when the watcher goes.

#include "shell/exit_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/app_rig.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ExitSignals, TheFirstSignalAsksToQuitOnceAndTheHandlersAreRestored) {
  // The handlers this process started with come back, whatever they were (a shell's background job
  // starts with SIGINT ignored).
  struct sigaction before[2]{};
  const int watched[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(::sigaction(watched[i], nullptr, &before[i]), 0);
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
  for (int i = 0; i < 2; ++i) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(watched[i], nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, before[i].sa_handler) << watched[i];
  }
}

// A quit that never finishes: the second signal still ends the process, with 128 + its number. The
// child is a fresh run of this test program (the thread-safe death-test style), so the watcher's thread
// starts in a process that has only the one thread; the second signal goes once the quit has begun.
TEST(ExitSignals, ASecondSignalEndsAStuckQuitAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto stuck_quit = [] {
    std::atomic<bool> quitting{false};
    shell::ExitSignals signals([&](int) {
      quitting = true;
      quitting.notify_all();
      while (true)
        std::this_thread::sleep_for(1h);
    });
    ::raise(SIGINT);
    quitting.wait(false);
    ::raise(SIGTERM);
    ::_exit(0);  // not reached
  };
  EXPECT_EXIT(stuck_quit(), ::testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
