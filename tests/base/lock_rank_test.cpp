// The lock-order check of ranked locks; it runs in debug builds only, where every test here applies.

#include "base/lock_rank.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/panic.hpp"

namespace {

using base::LockRank;

#ifndef NDEBUG

// Keeps the panic messages instead of printing them.
class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = base::set_panic_hook([this](const base::PanicInfo& info) {
      std::lock_guard lock(m_);
      messages_.emplace_back(info.message);
    });
  }
  void TearDown() override { base::set_panic_hook(std::move(previous_)); }

  // The message of the panic `take` raised, or nullopt when it did not panic.
  std::optional<std::string> panic_of(const std::function<void()>& take) {
    try {
      take();
    } catch (const base::Panic& p) {
      return std::string(p.what());
    }
    return std::nullopt;
  }

  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }

 private:
  base::PanicHook previous_;
  std::mutex m_;
  std::vector<std::string> messages_;
};

TEST_F(LockRankTest, EveryRankInOrderNestsOnOneThread) {
  std::vector<std::unique_ptr<base::Mutex<int>>> locks;
  for (std::size_t r = 0; r < base::lock_rank_count; ++r)
    locks.push_back(std::make_unique<base::Mutex<int>>(static_cast<LockRank>(r), 0));
  std::vector<base::Mutex<int>::Guard> held;
  for (auto& m : locks) {
    auto g = m->lock();
    ASSERT_TRUE(g);
    held.push_back(std::move(*g));
  }
  // Skipping ranks is allowed too: only the direction counts.
  held.clear();
  auto outer = locks.front()->lock();
  auto inner = locks.back()->try_lock();
  EXPECT_TRUE(outer);
  EXPECT_TRUE(inner);
  EXPECT_TRUE(messages().empty());
}

// Each way of taking a lock, against each wrong pair: the panic names both ranks, and the lock that
// was asked for is left free.
TEST_F(LockRankTest, TakingALockRankedBeforeOneHeldPanics) {
  struct Case {
    LockRank held;
    LockRank taken;
    const char* words;
  };
  const Case cases[] = {
      {LockRank::server_state, LockRank::shutdown_state,
       "taking shutdown_state while holding server_state, which is ranked after it"},
      {LockRank::account_state, LockRank::account_client,
       "taking account_client while holding account_state"},
      {LockRank::child_lifecycle, LockRank::child_lifecycle,
       "taking child_lifecycle while holding child_lifecycle, a lock of the same rank"},
  };
  using Take = std::function<void(base::Mutex<int>&)>;
  const std::pair<const char*, Take> ways[] = {
      {"lock", [](base::Mutex<int>& m) { (void)m.lock(); }},
      {"try_lock", [](base::Mutex<int>& m) { (void)m.try_lock(); }},
      {"lock_ignoring_poison", [](base::Mutex<int>& m) { (void)m.lock_ignoring_poison(); }},
  };
  for (const auto& c : cases) {
    for (const auto& [way, take] : ways) {
      SCOPED_TRACE(std::string(way) + ": " + c.words);
      base::Mutex<int> outer(c.held, 0);
      base::Mutex<int> target(c.taken, 0);
      auto message = panic_of([&] {
        auto held = outer.lock();
        ASSERT_TRUE(held);
        take(target);
      });
      ASSERT_TRUE(message);
      EXPECT_NE(message->find(c.words), std::string::npos) << *message;
      EXPECT_FALSE(target.is_poisoned());
      EXPECT_TRUE(target.try_lock()) << "the refused lock was left taken";
      // The panic unwound through the holder, as any panic does.
      EXPECT_TRUE(outer.is_poisoned());
    }
  }
  EXPECT_EQ(messages().size(), std::size(cases) * std::size(ways));
}

// Holds `m` on a thread of its own until destroyed, or for at most five seconds, so that a test whose
// lock would wait for it ends in a failure rather than a hang.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(base::Mutex<int>& m)
      : thread_([this, &m] {
          auto g = m.lock();
          std::unique_lock lock(m_);
          holding_ = true;
          cv_.notify_all();
          cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
        }) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return holding_; });
  }
  ~HeldElsewhere() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool done_ = false;
  std::thread thread_;
};

// A wrong order found by a test must fail it, not hang it: the check comes before the wait.
TEST_F(LockRankTest, WrongOrderPanicsBeforeWaitingForABusyLock) {
  base::Mutex<int> outer(LockRank::account_state, 0);
  base::Mutex<int> busy(LockRank::account_transition, 0);
  std::optional<std::string> message;
  {
    HeldElsewhere holder(busy);
    message = panic_of([&] {
      auto held = outer.lock();
      (void)busy.lock();
    });
  }
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("account_transition"), std::string::npos);
}

TEST_F(LockRankTest, AFailedTryLockOrAPoisonedLockLeavesNoRankBehind) {
  base::Mutex<int> late(LockRank::server_state, 0);
  base::Mutex<int> early(LockRank::shutdown_state, 0);
  {
    HeldElsewhere holder(late);
    auto busy = late.try_lock();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), base::LockError::would_block);
    EXPECT_FALSE(panic_of([&] { (void)early.lock(); })) << "the busy try_lock still counted as held";
  }
  {
    auto g = late.lock();
    g->poison();
  }
  auto poisoned = late.lock();
  ASSERT_FALSE(poisoned);
  EXPECT_FALSE(panic_of([&] { (void)early.lock(); })) << "the refused poisoned lock still counted as held";
  EXPECT_TRUE(messages().empty());
}

TEST_F(LockRankTest, GuardsReleasedOutOfOrderLeaveTheOthersCounted) {
  base::Mutex<int> a(LockRank::shutdown_state, 0);
  base::Mutex<int> b(LockRank::account_state, 0);
  base::Mutex<int> c(LockRank::child_lifecycle, 0);
  base::Mutex<int> s(LockRank::server_state, 0);
  {
    auto ga = a.lock();
    auto gb = b.lock();
    auto gc = c.lock();
    gb->unlock();  // the middle one first
    EXPECT_TRUE(panic_of([&] { (void)s.lock(); })) << "child_lifecycle is still held";
  }
  {
    auto ga = a.lock();
    auto gb = b.lock();
    auto gc = c.lock();
    gc->unlock();
    gb->unlock();
    EXPECT_TRUE(b.lock());  // both are gone: the same ranks may be taken again
    EXPECT_TRUE(s.lock());
  }
  {
    auto ga = a.lock();
    auto gb = b.lock();
    ga->unlock();  // the outermost first: the inner one still counts
    EXPECT_TRUE(panic_of([&] { (void)a.lock(); }));
  }
  {
    // The rank moves with the guard and goes when the guard that holds the lock last goes.
    std::optional<base::Mutex<int>::Guard> moved;
    {
      auto gs = s.lock();
      moved.emplace(std::move(*gs));
    }  // the moved-from guard goes here and releases nothing
    EXPECT_TRUE(panic_of([&] { (void)a.lock(); }));
    moved.reset();
    EXPECT_FALSE(panic_of([&] { (void)a.lock(); }));
  }
}

TEST_F(LockRankTest, UnrankedLocksAreNeitherCheckedNorCounted) {
  base::Mutex<int> leaf;
  base::Mutex<int> other_leaf;
  base::RwLock<int> leaf_rw(0);
  base::Mutex<int> first(LockRank::shutdown_state, 0);
  base::Mutex<int> last(LockRank::child_lifecycle, 0);
  {
    auto l = last.lock();
    auto f = leaf.lock();  // under a ranked lock
    auto o = other_leaf.lock();
    auto r = leaf_rw.read();
    EXPECT_TRUE(f && o && r);
  }
  {
    auto f = leaf.lock();
    auto o = other_leaf.lock();
    EXPECT_TRUE(last.lock());  // a ranked lock under unranked ones, either rank
    EXPECT_TRUE(first.lock());
  }
  {
    // An unranked lock in between does not hide the ranked one held before it.
    auto l = last.lock();
    auto f = leaf.lock();
    EXPECT_TRUE(panic_of([&] { (void)first.lock(); }));
  }
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(LockRankTest, RwLockReadersAndWritersAreRankedAlike) {
  base::RwLock<int> rw(LockRank::server_state, 0);
  base::Mutex<int> before(LockRank::account_state, 0);
  base::Mutex<int> after(LockRank::child_lifecycle, 0);
  {
    auto r = rw.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(after.lock());
    EXPECT_TRUE(panic_of([&] { (void)before.lock(); }));
  }
  {
    auto w = rw.write();
    ASSERT_TRUE(w);
    EXPECT_TRUE(after.lock());
    EXPECT_TRUE(panic_of([&] { (void)before.lock(); }));
  }
  {
    auto b = before.lock();
    EXPECT_TRUE(rw.read());
    EXPECT_TRUE(rw.write());
    auto a = after.lock();
    EXPECT_TRUE(panic_of([&] { (void)rw.read(); }));
  }
  {
    // A second read on the same thread could wait behind a writer that waits for the first.
    auto r = rw.read();
    auto again = panic_of([&] { (void)rw.read(); });
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("server_state while holding server_state"), std::string::npos);
  }
  // Released read guards leave nothing behind.
  EXPECT_TRUE(before.lock());
}

TEST_F(LockRankTest, EachThreadKeepsItsOwnRanks) {
  base::Mutex<int> late(LockRank::child_lifecycle, 0);
  base::Mutex<int> early(LockRank::shutdown_state, 0);
  auto held = late.lock();
  bool took = false;
  std::thread([&] {
    auto g = early.lock();
    took = g.has_value();
  }).join();
  EXPECT_TRUE(took);
  EXPECT_TRUE(messages().empty());
}

#endif

}  // namespace
