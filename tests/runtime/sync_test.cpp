#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/channels.hpp"

using namespace std::chrono_literals;

namespace {

using rttest::eventually;

class SyncTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
};

// ---- AsyncMutex

TEST_F(SyncTest, TryLockFailsWhileHeldAndSucceedsAfter) {
  runtime::AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock().has_value());
  g->unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(SyncTest, MutexIsHandedOutInArrivalOrder) {
  runtime::AsyncMutex m;
  auto held = m.try_lock();
  auto [open_gate, gate] = runtime::shared_oneshot<int>();
  std::mutex order_m;
  std::vector<int> order;
  std::vector<runtime::JoinHandle<void>> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.push_back(runtime::spawn(rt, [&, i, gate = gate]() -> runtime::Task<void> {
      auto g = co_await m.lock();
      {
        std::lock_guard l(order_m);
        order.push_back(i);
      }
      co_await gate.wait();  // hold the lock until the test has looked
    }));
    // Queue them one at a time so that arrival order is known.
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  // Releasing hands the lock straight to the first waiter: a try_lock cannot slip in between.
  held.reset();
  EXPECT_FALSE(m.try_lock().has_value());
  open_gate.send(1);
  for (auto& w : waiters)
    ASSERT_TRUE(w.wait().has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.is_locked());
}

TEST_F(SyncTest, AbandonedLockWaitNeverTakesTheLock) {
  runtime::AsyncMutex m;
  auto held = m.try_lock();
  // First waiter gives up, when told to, with a second waiting behind it: no clock decides the order.
  auto [give_up, told] = runtime::shared_oneshot<int>();
  auto quitter = runtime::spawn(rt, [&, told = told]() -> runtime::Task<bool> {
    auto r = co_await runtime::race(m.lock(), told.wait());
    co_return r.index() == 1;
  });
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
  auto patient = runtime::spawn(rt, [&]() -> runtime::Task<void> { auto g = co_await m.lock(); });
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 2; }));
  give_up.send(1);
  EXPECT_TRUE(quitter.wait().value());
  held.reset();
  // The lock went to the live waiter, and it was released again afterwards.
  EXPECT_TRUE(patient.wait().has_value());
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(SyncTest, AbortedTaskWaitingForTheLockLeavesTheQueue) {
  runtime::AsyncMutex m;
  auto held = m.try_lock();
  auto waiter = runtime::spawn(rt, [&]() -> runtime::Task<void> { auto g = co_await m.lock(); });
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
  waiter.abort();
  EXPECT_TRUE(waiter.wait().error().cancelled);
  EXPECT_EQ(m.waiter_count(), 0u);
  held.reset();
  EXPECT_FALSE(m.is_locked());
}

TEST_F(SyncTest, MutexSurvivesCancellationRacingTheHandOff) {
  // Many tasks lock with tight time limits while the holder keeps releasing: whatever the
  // interleaving, every grant is either used or given back.
  runtime::AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime::spawn(rt, [&, t]() -> runtime::Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto g = co_await runtime::timeout(std::chrono::microseconds(50 * (t % 3)), m.lock());
        if (!g)
          continue;
        if (inside.fetch_add(1) != 0)
          overlap = true;
        co_await runtime::sleep(0ms);
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& t : tasks)
    ASSERT_TRUE(t.wait().has_value());
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiter_count(), 0u);
}

// ---- Semaphore

TEST_F(SyncTest, SemaphoreLimitsHoldersAndReturnsPermits) {
  runtime::Semaphore s(2);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(s.try_acquire().has_value());
  a->release();
  EXPECT_EQ(s.available(), 1u);
  auto c = s.try_acquire();
  EXPECT_TRUE(c.has_value());
  c->forget();
  EXPECT_EQ(s.available(), 0u);
  s.add_permits(1);
  EXPECT_EQ(s.available(), 1u);
}

TEST_F(SyncTest, AbandonedAcquireDoesNotLeakAPermit) {
  runtime::Semaphore s(1);
  auto held = s.try_acquire();
  auto quitter = runtime::spawn(rt, [&]() -> runtime::Task<bool> {
    auto t = co_await runtime::timeout(3ms, s.acquire());
    co_return !t.has_value();
  });
  EXPECT_TRUE(quitter.wait().value());
  held.reset();
  EXPECT_EQ(s.available(), 1u);
  EXPECT_EQ(s.waiter_count(), 0u);
}

TEST_F(SyncTest, SemaphoreGrantsInArrivalOrder) {
  runtime::Semaphore s(0);
  std::mutex order_m;
  std::vector<int> order;
  std::vector<runtime::JoinHandle<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(runtime::spawn(rt, [&, i]() -> runtime::Task<void> {
      auto p = co_await s.acquire();
      std::lock_guard l(order_m);
      order.push_back(i);
      p.forget();
    }));
    ASSERT_TRUE(eventually([&] { return s.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  for (int i = 0; i < 4; ++i) {
    s.add_permits(1);
    ASSERT_TRUE(waiters[i].wait().has_value());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SyncTest, SemaphorePermitCountSurvivesRacingCancellation) {
  runtime::Semaphore s(3);
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime::spawn(rt, [&, t]() -> runtime::Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto p = co_await runtime::timeout(std::chrono::microseconds(40 * (t % 3)), s.acquire());
        if (p)
          co_await runtime::sleep(0ms);
      }
    }));
  }
  for (auto& t : tasks)
    ASSERT_TRUE(t.wait().has_value());
  EXPECT_EQ(s.available(), 3u);
}

}  // namespace
