#include "logging/format.hpp"

#include <chrono>
#include <cstring>

namespace logging {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
  }
  return reset;
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The date and time up to the seconds change once a second; each thread keeps its last one.
struct SecondCache {
  long long second = -1;
  char text[19];
};

}  // namespace

void format_timestamp(base::WallTime time, std::string& out) {
  using namespace std::chrono;
  thread_local SecondCache cache;
  auto micros = floor<microseconds>(time.time_since_epoch()).count();
  long long second = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
  auto fraction = static_cast<unsigned>(micros - second * 1'000'000);
  if (second != cache.second) {
    sys_seconds s{seconds(second)};
    auto day = floor<days>(s);
    year_month_day ymd{day};
    hh_mm_ss hms{s - day};
    int year = static_cast<int>(ymd.year());
    char* p = cache.text;
    if (year < 0 || year > 9999)
      year = 0;
    p[0] = static_cast<char>('0' + year / 1000);
    p[1] = static_cast<char>('0' + year / 100 % 10);
    p[2] = static_cast<char>('0' + year / 10 % 10);
    p[3] = static_cast<char>('0' + year % 10);
    p[4] = '-';
    put2(p + 5, static_cast<unsigned>(ymd.month()));
    p[7] = '-';
    put2(p + 8, static_cast<unsigned>(ymd.day()));
    p[10] = 'T';
    put2(p + 11, static_cast<unsigned>(hms.hours().count()));
    p[13] = ':';
    put2(p + 14, static_cast<unsigned>(hms.minutes().count()));
    p[16] = ':';
    put2(p + 17, static_cast<unsigned>(hms.seconds().count()));
    cache.second = second;
  }
  char tail[8];
  tail[0] = '.';
  for (int i = 6; i >= 1; --i) {
    tail[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  tail[7] = 'Z';
  out.append(cache.text, sizeof cache.text);
  out.append(tail, sizeof tail);
}

void append_span(std::string& out, std::string_view name, std::span<const Field> fields) {
  out += name;
  if (!fields.empty()) {
    out += '{';
    bool first = true;
    for (const auto& f : fields) {
      if (!first)
        out += ' ';
      first = false;
      out += f.name;
      out += '=';
      out += f.value;
    }
    out += '}';
  }
  out += ':';
}

void format_line(const Record& r, bool color, std::string& out) {
  if (color)
    out += dim;
  format_timestamp(r.time, out);
  if (color)
    out += reset;
  out += ' ';
  if (color)
    out += level_colour(r.level);
  out += level_label(r.level);
  if (color)
    out += reset;
  out += ' ';
  if (!r.spans.empty()) {
    if (color) {
      // Span names bold, their fields plain: re-walk the prefix at the braces and colons.
      std::string_view s = r.spans;
      while (!s.empty()) {
        auto stop = s.find_first_of("{:");
        out += bold;
        out += s.substr(0, stop);
        out += reset;
        if (stop == std::string_view::npos)
          break;
        s.remove_prefix(stop);
        if (s.front() == '{') {
          auto close = s.find("}:");
          auto n = close == std::string_view::npos ? s.size() : close + 1;
          out += s.substr(0, n);
          s.remove_prefix(n);
        }
        if (!s.empty() && s.front() == ':') {
          out += ':';
          s.remove_prefix(1);
        }
      }
    } else {
      out += r.spans;
    }
    out += ' ';
  }
  if (color)
    out += dim;
  out += r.target;
  out += ':';
  if (color)
    out += reset;
  out += ' ';
  out += r.message;
  for (const auto& f : r.fields) {
    out += ' ';
    if (color)
      out += italic;
    out += f.name;
    if (color)
      out += reset;
    out += '=';
    out += f.value;
  }
  out += '\n';
}

}  // namespace logging
