// The account-bound window step on the main thread while another thread holds the account's
// transition lock (an account-bound step may hold it across network requests).

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "flow_rig.hpp"

namespace {

using namespace flowtest;
using desktop_account::StepOutcome;

TEST(SignInWindowStep, ABusyAccountDoesNotStallTheMainThread) {
  Rig rig(Rig::Options{});
  const std::string key = rig.bind_account();

  std::latch held(1);
  std::atomic<bool> holding{false};
  std::promise<void> release;
  std::thread holder([&, released = release.get_future()] {
    auto guard = desktop_account::detail::transition_lock().lock();
    holding = true;
    held.count_down();
    // Bounded, so that a step that waits on the main thread shows as a wrong answer, not a hang.
    released.wait_for(std::chrono::seconds(3));
    holding = false;
  });
  held.wait();

  auto pair = runtime::oneshot<StepOutcome>();
  ASSERT_TRUE(rig.handle.run_on_main_thread([&, tx = std::move(pair.sender)]() mutable {
    desktop_account::restore_windows_after_sign_in(
        rig.handle, key, desktop_account::WindowOperation::open_main, std::move(tx));
  }));
  // The main thread runs the next job while the lock is still held elsewhere.
  auto next = framework::call_on_main_thread(rig.handle, [&] { return holding.load(); });
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next) << "the main thread waited for the transition lock";
  EXPECT_FALSE(rig.has_window("main")) << "nothing runs before the account is free";

  release.set_value();
  holder.join();
  auto outcome = pair.receiver.blocking_recv();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, StepOutcome::Kind::done) << outcome->error;
  EXPECT_TRUE(rig.has_window("main"));
}

}  // namespace
