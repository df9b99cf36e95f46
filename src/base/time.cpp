#include "base/time.hpp"

#include <fmt/format.h>
#include <ctime>

namespace base {

namespace {
class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size())
    return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

const std::shared_ptr<Clock>& system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock() : ManualClock(WallTime{std::chrono::seconds{1'800'000'000}}) {}
ManualClock::ManualClock(WallTime wall_start)
    : steady_(SteadyTime{std::chrono::hours{1}}), wall_(wall_start) {}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}
WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}
void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  steady_ += by;
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}
void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::int64_t unix_millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t unix_seconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
WallTime from_unix_millis(std::int64_t millis) {
  return WallTime{std::chrono::milliseconds{millis}};
}

std::string format_rfc3339_utc(WallTime t, FractionDigits fraction) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<nanoseconds>(t - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int n = static_cast<int>(fraction);
  if (n > 0) {
    auto ns = hms.subseconds().count();
    std::string frac = fmt::format("{:09}", ns);
    out += '.';
    out += frac.substr(0, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::optional<WallTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok())
    return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t value = 0;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9)
        value = value * 10 + (s[pos] - '0'), ++count;
      ++pos;
    }
    if (pos == start)
      return std::nullopt;
    while (count < 9)
      value *= 10, ++count;
    frac = nanoseconds{value};
  }
  if (pos >= s.size())
    return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-')
      offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size())
    return std::nullopt;
  // Whole seconds first: four-digit years reach past what the wall clock's nanoseconds can hold
  // (about 1678 to 2261), and such a time is refused rather than overflowing.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - offset;
  constexpr auto latest = duration_cast<seconds>(WallTime::duration::max()) - seconds{1};
  constexpr auto earliest = duration_cast<seconds>(WallTime::duration::min()) + seconds{1};
  if (whole.time_since_epoch() > latest || whole.time_since_epoch() < earliest)
    return std::nullopt;
  return time_point_cast<WallTime::duration>(whole) + duration_cast<WallTime::duration>(frac);
}

std::string format_local(WallTime t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buffer[256];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

std::string format_local_with_nanos(WallTime t, const char* format) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  return fmt::format("{}.{:09}", format_local(t, format), ns);
}

}  // namespace base
