#include "startup/startup_retry.hpp"
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using startup_status::Phase;
using startup_status::Startup;

struct Fixture {
  Startup status;
  bool init_state = false;
  std::expected<void, std::string> teardown;  // what a teardown ends with
  int teardowns = 0;
  int restarts = 0;
  int supervisors = 0;

  startup::RetryHooks hooks() {
    return startup::RetryHooks{
        .init_state_registered = [this] { return init_state; },
        .close_workspace = [this]() -> runtime::Task<std::expected<void, std::string>> {
          ++teardowns;
          if (!teardown)
            status.fail_close(teardown.error());
          co_return teardown;
        },
        .restart = [this] { ++restarts; },
        .spawn_supervisor = [this] { ++supervisors; },
    };
  }
  std::optional<std::expected<void, std::string>> retry() {
    auto r = runtime::block_on(rt, startup::retry_startup(status, hooks()));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
};

const std::string kRefused(startup_status::retry_refused);
const std::string kRestart(startup::restart_to_finish);

TEST(StartupRetry, RetryableFailureStartsOneNewSupervisor) {
  Fixture f;
  f.status.fail("No storage", true);
  auto r = f.retry();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(f.status.snapshot()->phase, Phase::OpeningStorage);
  EXPECT_EQ(f.supervisors, 1);
  // A second retry right after finds no failure to retry.
  r = f.retry();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), kRefused);
  EXPECT_EQ(f.supervisors, 1);
}

TEST(StartupRetry, Refusals) {
  struct Case {
    Phase phase;
    bool can_retry;
    bool init_state;
    std::string answer;
  };
  const Case cases[] = {
      {Phase::Failed, false, false, kRefused},         {Phase::Failed, true, true, kRestart},
      {Phase::OpeningStorage, false, false, kRefused}, {Phase::StartingService, false, false, kRefused},
      {Phase::Ready, false, false, kRefused},          {Phase::Closing, false, false, kRefused},
      {Phase::Ready, false, true, kRestart},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.phase == Phase::Failed)
      f.status.fail("x", c.can_retry);
    else
      f.status.set_phase(c.phase);
    f.init_state = c.init_state;
    auto before = f.status.snapshot().value();
    auto r = f.retry();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), c.answer);
    auto after = f.status.snapshot().value();
    EXPECT_EQ(after.phase, before.phase);
    EXPECT_EQ(after.can_retry, before.can_retry);
    EXPECT_EQ(f.supervisors + f.teardowns + f.restarts, 0);
  }
}

TEST(StartupRetry, FailedTeardownIsRepeated) {
  Fixture f;
  f.status.fail_close("Could not stop the service");
  f.init_state = true;  // a teardown is retried whatever InitState says
  f.teardown = base::fail("Still running");
  auto r = f.retry();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), "Still running");
  auto st = f.status.snapshot().value();
  EXPECT_EQ(st.phase, Phase::CloseFailed);
  EXPECT_TRUE(st.can_retry);
  EXPECT_EQ(f.restarts, 0);

  f.teardown = {};
  EXPECT_EQ(f.retry(), std::nullopt);  // no answer: the application restarts
  EXPECT_EQ(f.teardowns, 2);
  EXPECT_EQ(f.restarts, 1);
  EXPECT_EQ(f.supervisors, 0);
}

}  // namespace
