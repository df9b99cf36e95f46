// The account gate in both forms: its refusals, what it runs, and how it orders against account
// changes on other threads.

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "account_fixture.hpp"
#include "base/result.hpp"

namespace {

using namespace accttest;
using R = std::expected<std::string, std::string>;

enum class Setup { not_loaded, transition_broken, state_broken, stale_key, unsynced, not_signed_in, current };

struct GateCase {
  const char* name;
  Setup setup;
  const char* blocking;      // the blocking gate's answer (an error text, or "ran")
  const char* non_blocking;  // the non-blocking gate's answer
};

class GateTable : public AccountTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTable, RefusesOrRuns) {
  const GateCase& c = GetParam();
  std::string key = "none";
  if (c.setup != Setup::not_loaded) {
    load();
    key = bind();
  }
  switch (c.setup) {
    case Setup::transition_broken:
      desktop_account::detail::transition_lock().lock()->poison();
      break;
    case Setup::state_broken:
      desktop_account::detail::state_cell().lock()->poison();
      break;
    case Setup::stale_key:
      key = desktop_account::binding_key(snapshot()) + "0";
      break;
    case Setup::unsynced:
      desktop_account::state().value()->synced = false;
      break;
    case Setup::not_signed_in:
      desktop_account::state().value()->signed_in = false;
      break;
    default:
      break;
  }
  int runs = 0;
  auto op = [&]() -> R {
    ++runs;
    return std::string("ran");
  };
  auto answer = [](const R& r) { return r ? *r : r.error(); };
  EXPECT_EQ(answer(desktop_account::with_current_account(key, op)), c.blocking);
  EXPECT_EQ(answer(desktop_account::try_with_current_account(key, op)), c.non_blocking);
  const bool runs_expected = std::string_view(c.blocking) == "ran";
  EXPECT_EQ(runs, runs_expected ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Gate, GateTable,
    ::testing::Values(GateCase{"NotLoaded", Setup::not_loaded, "The account store is not initialized",
                               "The account store is not initialized"},
                      GateCase{"TransitionBroken", Setup::transition_broken,
                               "The account store is unavailable",
                               "Your account is being updated. Try opening Brevaro again shortly."},
                      GateCase{"StateBroken", Setup::state_broken, "The account store is unavailable",
                               "The account store is busy. Try opening Brevaro again shortly."},
                      GateCase{"StaleKey", Setup::stale_key, "The account changed before sign-in completed",
                               "The account changed before the window could be restored"},
                      GateCase{"Unsynced", Setup::unsynced, "The account changed before sign-in completed",
                               "The account changed before the window could be restored"},
                      GateCase{"NotSignedIn", Setup::not_signed_in,
                               "The account changed before sign-in completed",
                               "The account changed before the window could be restored"},
                      GateCase{"Current", Setup::current, "ran", "ran"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, TheOperationRunsUnderTheTransitionLockAndMayReadTheState) {
  load();
  const std::string key = bind();
  auto r = desktop_account::with_current_account(key, [&]() -> std::expected<std::uint64_t, std::string> {
    // Asked from another thread: this one may not take the transition lock again, even to try.
    std::thread([] {
      EXPECT_EQ(desktop_account::detail::transition_lock().try_lock().error(), base::LockError::would_block);
    }).join();
    auto held = desktop_account::state();
    if (!held)
      return std::unexpected(held.error());
    return (*held)->revision;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);
  // Its own failure is the gate's answer, and a void operation works the same way.
  auto failed = desktop_account::with_current_account(
      key, []() -> std::expected<void, std::string> { return base::fail("own failure"); });
  EXPECT_EQ(failed.error(), "own failure");
  EXPECT_TRUE(
      desktop_account::try_with_current_account(key, [] { return std::expected<void, std::string>(); }));
}

TEST_F(AccountTest, AKeyOfThePreviousRunIsRefusedAtTheSameRevision) {
  load();
  const std::string key = bind();
  desktop_account::testing::reset_account_state();
  load();
  const std::string now = bind();
  EXPECT_EQ(now.substr(now.find(':')), key.substr(key.find(':')));
  auto r = desktop_account::with_current_account(key, [] { return R("ran"); });
  EXPECT_EQ(r.error(), "The account changed before sign-in completed");
  EXPECT_EQ(desktop_account::with_current_account(now, [] { return R("ran"); }), R("ran"));
}

// ---------------------------------------------------------------------------------------------------
// Other threads

TEST_F(AccountTest, TheNonBlockingGateAnswersAtOnceWhileTheAccountIsBusy) {
  load();
  const std::string key = bind();
  std::latch inside(1);
  std::promise<void> release;
  auto long_op = std::async(std::launch::async, [&] {
    return desktop_account::with_current_account(key, [&]() -> R {
      inside.count_down();
      release.get_future().wait();
      return std::string("long");
    });
  });
  inside.wait();
  EXPECT_EQ(desktop_account::try_with_current_account(key, [] { return R("ran"); }).error(),
            "Your account is being updated. Try opening Brevaro again shortly.");
  release.set_value();
  EXPECT_EQ(long_op.get(), R("long"));

  // A reader holding the state mutex makes it busy, not "being updated".
  std::latch holding(1);
  std::promise<void> done;
  auto reader = std::async(std::launch::async, [&] {
    auto held = desktop_account::state();
    holding.count_down();
    done.get_future().wait();
  });
  holding.wait();
  EXPECT_EQ(desktop_account::try_with_current_account(key, [] { return R("ran"); }).error(),
            "The account store is busy. Try opening Brevaro again shortly.");
  done.set_value();
  reader.get();
  EXPECT_EQ(desktop_account::try_with_current_account(key, [] { return R("ran"); }), R("ran"));
}

TEST_F(AccountTest, AChangeWaitsForAGatedOperationAndThenMakesItsKeyStale) {
  load();
  const std::string key = bind();
  std::latch inside(1);
  std::promise<void> release;
  std::atomic<bool> op_done{false};
  auto gated = std::async(std::launch::async, [&] {
    return desktop_account::with_current_account(key, [&]() -> R {
      inside.count_down();
      release.get_future().wait();
      op_done = true;
      return std::string("ran");
    });
  });
  inside.wait();
  auto change = std::async(std::launch::async, [&] {
    auto r = desktop_account::save_credentials(handle(), key);
    // The change may only have run once the operation was over.
    EXPECT_TRUE(op_done.load());
    return r;
  });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(gated.get(), R("ran"));
  auto new_key = change.get();
  ASSERT_TRUE(new_key) << new_key.error();
  EXPECT_EQ(desktop_account::with_current_account(key, [] { return R("ran"); }).error(),
            "The account changed before sign-in completed");
}

TEST_F(AccountTest, TwoSignInsWithTheSameKeyBindOnlyOnce) {
  load();
  const std::string key = bind();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::future<std::expected<std::string, std::string>>> results;
  for (int i = 0; i < kThreads; ++i)
    results.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return desktop_account::save_credentials(handle(), key);
    }));
  int bound = 0;
  for (auto& f : results) {
    auto r = f.get();
    if (r)
      ++bound;
    else
      EXPECT_EQ(r.error(), "The account changed before this sign-in completed");
  }
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(snapshot().revision, 2u);
}

// Gated operations and changes from many threads: every operation that runs sees its key current for
// its whole length, and nothing deadlocks with the client's lock taken inside the changes.
TEST_F(AccountTest, GatedOperationsNeverOverlapAChange) {
  load();
  auto client = register_client();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  auto worker = [&](int id) {
    for (int i = 0; i < 120; ++i) {
      if ((i + id) % 10 == 0) {
        auto current = desktop_account::current_binding();
        (void)desktop_account::save_credentials_if_current(
            handle(), current && *current ? std::optional<std::string>(**current) : std::nullopt);
        continue;
      }
      auto key = desktop_account::current_binding();
      if (!key || !*key)
        continue;
      auto r = desktop_account::with_current_account(**key, [&]() -> R {
        if (inside.fetch_add(1) != 0)
          ++overlaps;
        auto again = desktop_account::current_binding();
        if (!again || *again != **key)
          ++overlaps;
        // The client's lock may be taken inside an operation (a verification confirmed there).
        (void)client->inner.lock();
        inside.fetch_sub(1);
        ++ran;
        return std::string("ran");
      });
      if (!r)
        EXPECT_EQ(r.error(), "The account changed before sign-in completed");
      if ((i + id) % 7 == 0)
        (void)desktop_account::try_with_current_account(**key, [] { return R("ran"); });
    }
  };
  bind();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back(worker, t);
  // The verification's credential source reads the state while holding the client's lock.
  std::atomic<bool> stop{false};
  std::thread source([&] {
    while (!stop) {
      auto inner = client->inner.lock();
      auto held = desktop_account::state();
      if (held)
        (void)desktop_account::credential_snapshot(**held);
    }
  });
  for (auto& t : threads)
    t.join();
  stop = true;
  source.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(ran.load(), 0);
  EXPECT_FALSE(client->inner.lock().value()->lease);
}

TEST_F(AccountTest, TheTransitionGuardHoldsOffChangesAndItsTryFormAnswersAtOnce) {
  load();
  const std::string key = bind();
  const std::string busy = "Your account is being updated. Try opening Brevaro again shortly.";
  {
    auto guard = desktop_account::hold_transition();
    ASSERT_TRUE(guard) << guard.error();
    std::thread([&] {
      EXPECT_EQ(desktop_account::try_hold_transition().error(), busy);
      EXPECT_EQ(desktop_account::try_with_current_account(key, [] { return R("ran"); }).error(), busy);
    }).join();
    // An account change waits for the guard.
    auto change = std::async(std::launch::async,
                             [&] { return desktop_account::save_credentials_if_current(handle(), key); });
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(snapshot().revision, 1u);
    guard->release();
    auto changed = change.get();
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(snapshot().revision, 2u);
  }
  {
    auto tried = desktop_account::try_hold_transition();
    ASSERT_TRUE(tried) << "free again once the guard went";
  }
  desktop_account::detail::transition_lock().lock()->poison();
  EXPECT_EQ(desktop_account::hold_transition().error(), "The account store is unavailable");
  EXPECT_EQ(desktop_account::try_hold_transition().error(), "The account store is unavailable");
}

}  // namespace
