// Virtual time: sleepers wake in deadline order as a test moves the clock, cancelled sleeps leave
// nothing behind, and the process-wide default can be swapped for a scope.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/eventually.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

using namespace std::chrono_literals;

namespace {

struct Log {
  std::mutex m;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(m);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return entries;
  }
};

runtime::Task<void> sleep_then_log(std::shared_ptr<runtime::VirtualTime> vt, runtime::Duration d,
                                   std::shared_ptr<Log> log, std::string name) {
  co_await vt->sleep(d);
  log->add(name);
}

TEST(VirtualTime, AdvanceWakesDueSleepersInDeadlineOrderAndLeavesTheRest) {
  runtime::Runtime rt;
  auto vt = std::make_shared<runtime::VirtualTime>();
  auto log = std::make_shared<Log>();
  const auto start = vt->steady_now();
  std::vector<runtime::JoinHandle<void>> tasks;
  // Started one at a time so their order of going to sleep is known.
  const std::vector<std::pair<std::string, runtime::Duration>> order = {
      {"c", 3s}, {"a", 1s}, {"b1", 2s}, {"b2", 2s}, {"late", 60s}};
  for (const auto& [name, d] : order) {
    tasks.push_back(runtime::spawn(rt, sleep_then_log(vt, d, log, name)));
    ASSERT_TRUE(vt->wait_for_sleepers(tasks.size()));
  }
  EXPECT_EQ(vt->pending(), (std::vector<runtime::Duration>{1s, 2s, 2s, 3s, 60s}));

  vt->advance(2500ms);
  ASSERT_TRUE(rttest::eventually([&] { return log->get().size() == 3; }));
  // Each task logs on its own strand, so only the set is fixed by now; the wake order is checked
  // through tasks that wait for each other below.
  auto woke = log->get();
  std::ranges::sort(woke);
  EXPECT_EQ(woke, (std::vector<std::string>{"a", "b1", "b2"}));
  EXPECT_EQ(vt->steady_now() - start, 2500ms);
  EXPECT_EQ(vt->pending(), (std::vector<runtime::Duration>{500ms, 57500ms}));

  vt->advance(57500ms);
  for (auto& t : tasks)
    EXPECT_TRUE(t.wait().has_value());
  EXPECT_EQ(vt->sleepers(), 0u);
}

TEST(VirtualTime, WakesInDeadlineOrderWithTiesInTheOrderTheyWentToSleep) {
  // All on one strand, so the order in which they resume is the order in which they were woken.
  runtime::Runtime rt;
  auto strand = rt.new_strand();
  auto vt = std::make_shared<runtime::VirtualTime>();
  auto log = std::make_shared<Log>();
  std::vector<runtime::JoinHandle<void>> tasks;
  for (auto [name, d] : std::vector<std::pair<std::string, runtime::Duration>>{
           {"3s", 3s}, {"1s-first", 1s}, {"1s-second", 1s}, {"2s", 2s}}) {
    tasks.push_back(runtime::spawn_on(strand, sleep_then_log(vt, d, log, name)));
    ASSERT_TRUE(vt->wait_for_sleepers(tasks.size()));
  }
  // The last one is scheduled but may not have suspended yet; once a task queued behind it on the
  // strand has run, it has.
  ASSERT_TRUE(runtime::spawn_on(strand, []() -> runtime::Task<void> { co_return; }()).wait().has_value());
  vt->advance(10s);
  for (auto& t : tasks)
    ASSERT_TRUE(t.wait().has_value());
  EXPECT_EQ(log->get(), (std::vector<std::string>{"1s-first", "1s-second", "2s", "3s"}));
}

TEST(VirtualTime, ClockReadingsMoveTogetherAndOnlyWhenTold) {
  const auto wall0 = base::from_unix_millis(1'800'000'000'000);
  runtime::VirtualTime vt(wall0);
  const auto steady0 = vt.steady_now();
  EXPECT_EQ(vt.steady_now(), steady0);
  vt.advance(90s);
  EXPECT_EQ(vt.steady_now() - steady0, 90s);
  EXPECT_EQ(vt.wall_now() - wall0, 90s);
  vt.advance(-5s);  // time never runs backwards
  EXPECT_EQ(vt.steady_now() - steady0, 90s);
  EXPECT_EQ(vt.advance_to_next(), runtime::Duration::zero());
}

// The shape of a back-off loop: each wait is asked only after the previous one ended.
runtime::Task<int> backoff_loop(std::shared_ptr<runtime::TimeSource> time) {
  int rounds = 0;
  for (runtime::Duration d = 1s; d <= 16s; d *= 2) {
    co_await time->sleep(d);
    ++rounds;
  }
  co_return rounds;
}

TEST(VirtualTime, AStepByStepTestFollowsABackoffLoopExactly) {
  runtime::Runtime rt;
  auto vt = std::make_shared<runtime::VirtualTime>();
  const auto start = vt->steady_now();
  auto loop = runtime::spawn(rt, backoff_loop(vt));
  for (runtime::Duration d : {1s, 2s, 4s, 8s, 16s}) {
    ASSERT_TRUE(vt->wait_for_pending(d)) << d.count();
    EXPECT_EQ(vt->advance_to_next(), d);
  }
  auto rounds = loop.wait();
  ASSERT_TRUE(rounds.has_value());
  EXPECT_EQ(*rounds, 5);
  EXPECT_EQ(vt->steady_now() - start, 31s);
  EXPECT_EQ(vt->requested(), (std::vector<runtime::Duration>{1s, 2s, 4s, 8s, 16s}));
}

TEST(VirtualTime, AutoAdvanceRunsALoopThroughWhenEveryTaskWaits) {
  runtime::Runtime rt;
  auto vt = std::make_shared<runtime::VirtualTime>();
  const auto start = vt->steady_now();
  vt->set_auto_advance(true, 2ms);
  auto rounds = runtime::spawn(rt, backoff_loop(vt)).wait();
  vt->set_auto_advance(false);
  ASSERT_TRUE(rounds.has_value());
  EXPECT_EQ(*rounds, 5);
  EXPECT_EQ(vt->steady_now() - start, 31s);
}

TEST(VirtualTime, ACancelledSleepLeavesNoSleeperBehind) {
  runtime::Runtime rt;
  auto vt = std::make_shared<runtime::VirtualTime>();
  auto raced = runtime::spawn(rt, [vt]() -> runtime::Task<std::size_t> {
    auto long_wait = vt->sleep(1h);
    auto short_wait = vt->sleep(1s);
    auto r = co_await runtime::race(std::move(long_wait), std::move(short_wait));
    co_return r.index();
  });
  ASSERT_TRUE(vt->wait_for_sleepers(2));
  vt->advance(1s);
  auto winner = raced.wait();
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  EXPECT_EQ(vt->sleepers(), 0u);

  auto aborted = runtime::spawn(rt, [vt]() -> runtime::Task<void> { co_await vt->sleep(10s); });
  ASSERT_TRUE(vt->wait_for_sleepers(1));
  aborted.abort();
  auto r = aborted.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(rttest::eventually([&] { return vt->sleepers() == 0; }));
}

TEST(VirtualTime, TimeoutExpiresOnVirtualTimeAndPassesAnEarlyResultThrough) {
  runtime::Runtime rt;
  auto vt = std::make_shared<runtime::VirtualTime>();
  auto expired = runtime::spawn(rt, [vt]() -> runtime::Task<bool> {
    auto forever = vt->sleep(24h);
    auto r = co_await runtime::timeout(*vt, 10s, std::move(forever));
    co_return !r.has_value();
  });
  ASSERT_TRUE(vt->wait_for_pending(10s));
  vt->advance(10s);
  auto r = expired.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);

  auto early = runtime::block_on(rt, [vt]() -> runtime::Task<int> {
    auto value = []() -> runtime::Task<int> { co_return 7; }();
    auto r = co_await runtime::timeout(*vt, 10s, std::move(value));
    co_return r.value_or(-1);
  });
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, 7);
}

TEST(VirtualTime, ASleepStillParkedAtShutdownIsCancelled) {
  auto vt = std::make_shared<runtime::VirtualTime>();
  runtime::JoinHandle<void> parked;
  {
    runtime::Runtime rt;
    parked = runtime::spawn(rt, [vt]() -> runtime::Task<void> { co_await vt->sleep(1h); });
    ASSERT_TRUE(vt->wait_for_sleepers(1));
    rt.shutdown();
    auto r = parked.wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled);
    parked = {};
  }
  vt->advance(2h);  // waking what is left of it is harmless
}

TEST(DefaultTime, IsRealUntilAScopeReplacesItAndComesBackAfter) {
  EXPECT_EQ(runtime::default_time(), runtime::real_time());
  auto vt = std::make_shared<runtime::VirtualTime>();
  {
    runtime::ScopedDefaultTime scope(vt);
    EXPECT_EQ(runtime::default_time(), vt);
    EXPECT_EQ(runtime::time_or_default(nullptr), vt);
    auto other = std::make_shared<runtime::VirtualTime>();
    EXPECT_EQ(runtime::time_or_default(other), other);
  }
  EXPECT_EQ(runtime::default_time(), runtime::real_time());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(runtime::real_time()->steady_now(), before);
}

}  // namespace
