#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/panic.hpp"
#include "runtime/channels.hpp"

using namespace std::chrono_literals;

namespace {

// Sets a flag when destroyed: shows that a cancelled coroutine really unwound.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

using rttest::eventually;

class RuntimeTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 2}};
};

runtime::Task<int> answer() {
  co_return 42;
}
runtime::Task<void> nothing() {
  co_return;
}
runtime::Task<int> throws(std::string what) {
  co_await runtime::sleep(0ms);
  throw std::runtime_error(what);
}
runtime::Task<int> panics() {
  co_await runtime::sleep(0ms);
  base::panic("state went bad");
}
runtime::Task<void> sleep_long(std::atomic<bool>* unwound) {
  Unwound u{unwound};
  co_await runtime::sleep(30s);
}

TEST_F(RuntimeTest, SpawnedTasksDeliverTheirValue) {
  auto r = runtime::block_on(rt, answer());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(runtime::block_on(rt, nothing()).has_value());
}

TEST_F(RuntimeTest, EscapingExceptionsBecomeJoinErrorsWithTheirMessage) {
  auto r = runtime::block_on(rt, throws("disk on fire"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().panicked);
  EXPECT_FALSE(r.error().cancelled);
  EXPECT_EQ(r.error().message, "disk on fire");

  auto p = runtime::block_on(rt, panics());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().panicked);
  EXPECT_EQ(p.error().message, "state went bad");

  // The runtime keeps serving after a panic.
  EXPECT_EQ(runtime::block_on(rt, answer()).value(), 42);
}

TEST_F(RuntimeTest, JoinFromAnotherTaskAndResultIsTakenOnce) {
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<std::string> {
    auto h = runtime::spawn(rt, answer());
    auto first = co_await h.join();
    auto second = co_await h.join();
    co_return std::to_string(first.value()) + "/" + second.error().message;
  });
  EXPECT_EQ(r.value(), "42/join result already taken");
}

TEST_F(RuntimeTest, AbortCancelsAPendingWaitAndReportsCancelled) {
  std::atomic<bool> unwound{false};
  auto h = runtime::spawn(rt, sleep_long(&unwound));
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_FALSE(r.error().panicked);
  EXPECT_TRUE(unwound.load());
  EXPECT_TRUE(h.is_finished());
}

TEST_F(RuntimeTest, AbortAfterTheEndChangesNothing) {
  auto h = runtime::spawn(rt, answer());
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  h.abort();
  EXPECT_EQ(h.wait().value(), 42);
}

TEST_F(RuntimeTest, DroppedHandleDetachesTheTask) {
  std::atomic<bool> ran{false};
  {
    auto h = runtime::spawn(rt, [&]() -> runtime::Task<void> {
      co_await runtime::sleep(2ms);
      ran = true;
    });
  }
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST_F(RuntimeTest, BlockingWaitIsRefusedOnAWorkerThread) {
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<std::string> {
    auto h = runtime::spawn(rt, answer());
    auto w = h.wait();
    co_return w ? std::string("waited") : w.error().message;
  });
  EXPECT_EQ(r.value(), "a blocking wait was attempted on a runtime worker thread");
}

TEST_F(RuntimeTest, TimeoutCancelsTheInnerTaskOnExpiry) {
  std::atomic<bool> unwound{false};
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<bool> {
    auto t = co_await runtime::timeout(5ms, sleep_long(&unwound));
    // The inner task has finished unwinding by the time timeout returns.
    co_return !t.has_value() && unwound.load();
  });
  EXPECT_TRUE(r.value());
}

TEST_F(RuntimeTest, TimeoutPassesAQuickResultThrough) {
  auto r = runtime::block_on(rt, []() -> runtime::Task<int> {
    auto t = co_await runtime::timeout(10s, answer());
    co_return t.value();
  });
  EXPECT_EQ(r.value(), 42);
}

TEST_F(RuntimeTest, TimeoutRethrowsTheInnerFailure) {
  auto r = runtime::block_on(rt, []() -> runtime::Task<int> {
    auto t = co_await runtime::timeout(10s, throws("inner failed"));
    co_return t.value();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "inner failed");
}

TEST_F(RuntimeTest, RaceCancelsAndAwaitsTheLoser) {
  std::atomic<bool> unwound{false};
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<bool> {
    auto v = co_await runtime::race(sleep_long(&unwound), answer());
    co_return v.index() == 1 && std::get<1>(v) == 42 && unwound.load();
  });
  EXPECT_TRUE(r.value());
}

TEST_F(RuntimeTest, RaceHasNoPriorityBetweenItsSides) {
  auto r = runtime::block_on(rt, []() -> runtime::Task<int> {
    auto v = co_await runtime::race(
        []() -> runtime::Task<int> {
          co_await runtime::sleep(30s);
          co_return 1;
        }(),
        []() -> runtime::Task<int> {
          co_await runtime::sleep(1ms);
          co_return 2;
        }());
    co_return static_cast<int>(v.index());
  });
  EXPECT_EQ(r.value(), 1);
}

TEST_F(RuntimeTest, RaceRethrowsAFailingWinner) {
  std::atomic<bool> unwound{false};
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<int> {
    auto v = co_await runtime::race(throws("winner failed"), sleep_long(&unwound));
    co_return static_cast<int>(v.index());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "winner failed");
  EXPECT_TRUE(unwound.load());
}

TEST_F(RuntimeTest, AbortReachesBothSidesOfARace) {
  std::atomic<bool> a{false}, b{false};
  auto h = runtime::spawn(
      rt, [&]() -> runtime::Task<void> { co_await runtime::race(sleep_long(&a), sleep_long(&b)); });
  std::this_thread::sleep_for(2ms);
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(a.load());
  EXPECT_TRUE(b.load());
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheWorkerPool) {
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<bool> {
    auto v = co_await runtime::spawn_blocking(
        rt, [&] { return !rt.on_worker_thread() && runtime::Runtime::current() == &rt; });
    co_return v.value();
  });
  EXPECT_TRUE(r.value());
}

TEST_F(RuntimeTest, SpawnBlockingTurnsExceptionsIntoJoinErrors) {
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<runtime::JoinError> {
    auto v =
        co_await runtime::spawn_blocking(rt, []() -> int { throw std::runtime_error("file unreadable"); });
    co_return v.error();
  });
  EXPECT_TRUE(r.value().panicked);
  EXPECT_EQ(r.value().message, "file unreadable");
}

TEST_F(RuntimeTest, CancellingTheAwaiterSetsTheBlockingJobsFlag) {
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<bool> {
    auto t = co_await runtime::timeout(20ms, runtime::spawn_blocking(rt, [&](runtime::CancelToken token) {
                                         started = true;
                                         while (!token.is_cancelled())
                                           std::this_thread::sleep_for(1ms);
                                         saw_cancel = true;
                                         return 1;
                                       }));
    co_return t.has_value();
  });
  EXPECT_FALSE(r.value());  // the awaiter did not wait for the job
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(eventually([&] { return saw_cancel.load(); }));
}

TEST_F(RuntimeTest, CancelledAwaitOfBlockingJobGivesCancelledJoinError) {
  // Aborting the task while it awaits the job: the job sees the flag; the task ends cancelled.
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  auto h = runtime::spawn(rt, [&]() -> runtime::Task<bool> {
    auto v = co_await runtime::spawn_blocking(rt, [&](runtime::CancelToken token) {
      started = true;
      while (!token.is_cancelled())
        std::this_thread::sleep_for(1ms);
      saw_cancel = true;
    });
    co_return !v.has_value() && v.error().cancelled;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  h.abort();
  h.wait();
  EXPECT_TRUE(eventually([&] { return saw_cancel.load(); }));
}

TEST(RuntimeShutdown, PendingTasksReportCancelledAndBlockingJobsSeeTheFlag) {
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  std::atomic<bool> unwound{false};
  std::atomic<bool> started{false};
  auto pending = runtime::spawn(rt, sleep_long(&unwound));
  auto blocking = runtime::spawn(rt, [&]() -> runtime::Task<void> {
    co_await runtime::spawn_blocking(rt, [&](runtime::CancelToken token) {
      started = true;
      while (!token.is_cancelled())
        std::this_thread::sleep_for(1ms);
    });
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The one worker runs a task only after the previous one has given it up: once this one has run,
  // the awaiting task is parked on the job (else it could still find the job's own result at shutdown).
  ASSERT_TRUE(runtime::spawn(rt, answer()).wait());
  rt.shutdown();
  auto r = pending.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(blocking.wait().has_value());
  EXPECT_TRUE(rt.is_shut_down());
}

TEST(RuntimeShutdown, SpawnAfterShutdownAnswersAtOnce) {
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  rt.shutdown();
  auto r = runtime::spawn(rt, answer()).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
}

TEST(RuntimeShutdown, CancelTokenStandsAlone) {
  runtime::CancelToken token;
  auto copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
}

}  // namespace
