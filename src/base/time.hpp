#pragma once
// Clocks behind one small interface, so that tests can drive time, and the date-time text forms.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The real clocks.
const std::shared_ptr<Clock>& system_clock();

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime wall_start);
  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void advance(std::chrono::nanoseconds by);
  // Moves only the wall clock (the user changed the system time).
  void set_wall(WallTime wall);

 private:
  mutable std::mutex mutex_;
  SteadyTime steady_;
  WallTime wall_;
};

// Milliseconds and seconds since the Unix epoch.
std::int64_t unix_millis(WallTime t);
std::int64_t unix_seconds(WallTime t);
WallTime from_unix_millis(std::int64_t millis);

enum class FractionDigits { none = 0, millis = 3, micros = 6, nanos = 9 };

// RFC 3339 in UTC: "2026-12-15T13:14:02Z", "2026-12-15T13:14:02.123Z".
std::string format_rfc3339_utc(WallTime t, FractionDigits digits = FractionDigits::none);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t', 'z' and a space separator accepted).
std::optional<WallTime> parse_rfc3339(std::string_view text);

// Local time through strftime, for file names and report fields ("%Y-%m-%d_%H-%M-%S").
std::string format_local(WallTime t, const char* strftime_format);
// Local time with the nanoseconds of the second appended after `format`, as "<format>.<9 digits>".
std::string format_local_with_nanos(WallTime t, const char* strftime_format);

}  // namespace base
