#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(Mutex, GuardGivesTheData) {
  base::Mutex<std::string> m("a");
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g += "b";
  }
  EXPECT_EQ(*m.lock().value(), "ab");
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Mutex, HolderThatThrowsPoisonsForGood) {
  base::Mutex<int> m(1);
  EXPECT_THROW(
      {
        auto g = m.lock();
        **g = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), base::LockError::poisoned);
  // The poisoned lock was released, and the data can still be taken over on purpose.
  auto g = m.lock_ignoring_poison();
  EXPECT_EQ(*g, 2);
}

TEST(Mutex, ExceptionCaughtInsideTheScopeDoesNotPoison) {
  base::Mutex<int> m;
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Mutex, GuardTakenDuringUnwindingDoesNotPoisonOnNormalRelease) {
  base::Mutex<int> m;
  struct TakesLockInDestructor {
    base::Mutex<int>* m;
    ~TakesLockInDestructor() {
      auto g = m->lock();
      if (g)
        **g = 7;
    }
  };
  try {
    TakesLockInDestructor t{&m};
    throw std::runtime_error("unwinding");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock().value(), 7);
}

TEST(Mutex, ExplicitPoisonAndMovedGuard) {
  base::Mutex<int> m;
  {
    auto g = m.lock();
    auto moved = std::move(*g);
    moved.poison();
  }
  EXPECT_TRUE(m.is_poisoned());
}

TEST(Mutex, TryLockReportsWouldBlockThenSucceeds) {
  base::Mutex<int> m;
  auto held = m.lock();
  std::thread([&] {
    auto t = m.try_lock();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), base::LockError::would_block);
  }).join();
  held->unlock();
  EXPECT_TRUE(m.try_lock());
}

TEST(Mutex, ExcludesConcurrentWriters) {
  base::Mutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        ++**m.lock();
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(*m.lock().value(), 40000);
}

TEST(RwLock, WriterFailurePoisonsReaders) {
  base::RwLock<int> rw(1);
  EXPECT_EQ(*rw.read().value(), 1);
  try {
    auto w = rw.write();
    **w = 5;
    throw std::runtime_error("writer failed");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(rw.read());
  EXPECT_EQ(rw.read().error(), base::LockError::poisoned);
}

}  // namespace
