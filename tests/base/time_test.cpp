#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono;

TEST(Time, Rfc3339FormatTable) {
  auto t = base::WallTime{} + sys_days{year{2026} / 12 / 15}.time_since_epoch() + hours{13} + minutes{4} +
           seconds{2} + milliseconds{7} + microseconds{8};
  EXPECT_EQ(base::format_rfc3339_utc(t), "2026-12-15T13:04:02Z");
  EXPECT_EQ(base::format_rfc3339_utc(t, base::FractionDigits::millis), "2026-12-15T13:04:02.007Z");
  EXPECT_EQ(base::format_rfc3339_utc(t, base::FractionDigits::micros), "2026-12-15T13:04:02.007008Z");
  EXPECT_EQ(base::format_rfc3339_utc(base::WallTime{}), "1970-01-01T00:00:00Z");
}

TEST(Time, Rfc3339ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01t00:00:01.123456789z", 1123},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"1970-01-01 00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"1970-01-01T00:00:00", std::nullopt},   // offset required
      {"1970-01-01T24:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T00:00:00Zjunk", std::nullopt},
      {"1970-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      // Beyond what the wall clock holds: refused, not wrapped around.
      {"2261-12-31T23:59:59Z", 9214646399000},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"3475-12-17T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999+23:59", std::nullopt},
      {"1677-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = base::parse_rfc3339(c.text);
    if (!c.millis) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(base::unix_millis(*parsed), *c.millis) << c.text;
    }
  }
}

TEST(Time, FormatThenParseRoundTrips) {
  auto now = base::system_clock()->wall_now();
  auto back = base::parse_rfc3339(base::format_rfc3339_utc(now, base::FractionDigits::nanos));
  ASSERT_TRUE(back);
  EXPECT_EQ(duration_cast<nanoseconds>(*back - now).count(), 0);
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
  base::ManualClock clock(base::from_unix_millis(1000));
  auto s0 = clock.steady_now();
  EXPECT_EQ(clock.steady_now(), s0);
  clock.advance(seconds{5});
  EXPECT_EQ(clock.steady_now() - s0, seconds{5});
  EXPECT_EQ(base::unix_millis(clock.wall_now()), 6000);
  clock.set_wall(base::from_unix_millis(0));  // wall jumps back, steady does not
  EXPECT_EQ(clock.steady_now() - s0, seconds{5});
  EXPECT_EQ(base::unix_millis(clock.wall_now()), 0);
}

TEST(Time, LocalFormatsUseTheTimeZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = base::from_unix_millis(1'765'800'000'123);
  EXPECT_EQ(base::format_local(t, "%Y-%m-%d_%H-%M-%S"), "2025-12-15_12-00-00");
  EXPECT_EQ(base::format_local_with_nanos(t, "%Y%m%d-%H%M%S"), "20251215-120000.123000000");
}

}  // namespace
