// The development speed-up of the recovery's waits: which values a run may give, and a clock that
// runs faster keeps sleeps and readings in step.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "net/development_hosts.hpp"
#include "recovery/recovery_dev_speed.hpp"
#include "recovery/service_watcher.hpp"
#include "recovery/webview_watchdog.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;

framework::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end())
      return it->second;
    return std::nullopt;
  };
}

TEST(DevelopmentSpeed, OnlyAWholeNumberFromOneToTenThousandCounts) {
  if (!net::development_hosts_enabled())
    GTEST_SKIP() << "this build reads no development variables";
  struct Case {
    std::optional<std::string> text;
    std::optional<unsigned> factor;
  };
  const Case cases[] = {{"20", 20u},
                        {"1", 1u},
                        {"10000", 10000u},
                        {std::nullopt, std::nullopt},
                        {"", std::nullopt},
                        {"0", std::nullopt},
                        {"10001", std::nullopt},
                        {"-3", std::nullopt},
                        {"2x", std::nullopt},
                        {" 5", std::nullopt},
                        {"5.0", std::nullopt}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.text)
      vars["SPEED"] = *c.text;
    EXPECT_EQ(recovery::development_speed(env_of(vars), "SPEED"), c.factor) << c.text.value_or("(unset)");
  }
  EXPECT_EQ(recovery::development_speed({}, "SPEED"), std::nullopt);
}

TEST(DevelopmentSpeed, EachRecoveryReadsItsOwnVariable) {
  if (!net::development_hosts_enabled())
    GTEST_SKIP() << "this build reads no development variables";
  const auto env = env_of({{std::string(service_recovery::kSpeedVariable), "50"}});
  EXPECT_TRUE(service_recovery::watcher_time_from_env(env).time);
  EXPECT_EQ(webview_recovery::timings_from_env(env).cycle, webview_recovery::Timings{}.cycle);
  EXPECT_FALSE(service_recovery::watcher_time_from_env(env_of({})).time) << "the process default";
  const auto watchdog =
      webview_recovery::timings_from_env(env_of({{std::string(webview_recovery::kSpeedVariable), "5"}}));
  EXPECT_EQ(watchdog.cycle, 1s);
  EXPECT_EQ(watchdog.backoff[3], 96s);
}

TEST(DevelopmentSpeed, AFasterClockSleepsAndReadsInStep) {
  runtime::Runtime rt;
  const auto time = recovery::faster_time(1000);
  const auto steady = time->steady_now();
  const auto wall = time->wall_now();
  const auto real = std::chrono::steady_clock::now();
  (void)runtime::block_on(rt, time->sleep(30s));
  const auto real_elapsed = std::chrono::steady_clock::now() - real;
  EXPECT_GE(time->steady_now() - steady, 30s);
  EXPECT_GE(time->wall_now() - wall, 30s);
  // Read against the real clock: a thousand times what really passed, give or take the reading.
  const auto scaled = time->steady_now() - steady;
  EXPECT_GE(scaled, real_elapsed * 1000 - 1s);
}

}  // namespace
