#include "logging/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/result.hpp"
#include "base/text.hpp"

namespace logging {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && base::is_ascii_white_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && base::is_ascii_white_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Thresholds include "off", which is not a Level of its own.
std::expected<int, std::string> parse_threshold(std::string_view text) {
  if (base::ascii_iequals(text, "off"))
    return level_off;
  auto level = parse_level(text);
  if (!level)
    return std::unexpected(level.error());
  return static_cast<int>(*level);
}

bool valid_target(std::string_view target) {
  if (target.empty())
    return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  });
}

}  // namespace

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "?????";
}

std::expected<Level, std::string> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error},
  };
  for (const auto& [name, level] : names) {
    if (base::ascii_iequals(text, name))
      return level;
  }
  return std::unexpected("invalid level \"" + std::string(text) + "\"");
}

Filter::Filter() : Filter(*parse(default_filter_text)) {}

Filter::Filter(std::vector<Directive> directives) {
  for (auto& d : directives) {
    if (d.target.empty()) {
      default_threshold_ = d.threshold;
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& o) { return o.target == d.target; });
    if (same != directives_.end()) {
      same->threshold = d.threshold;
    } else {
      directives_.push_back(std::move(d));
    }
  }
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  min_threshold_ = default_threshold_;
  for (const auto& d : directives_)
    min_threshold_ = std::min(min_threshold_, d.threshold);
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim_ascii(text.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto threshold = parse_threshold(part)) {
          directives.push_back({"", *threshold});
        } else if (valid_target(part)) {
          directives.push_back({std::string(part), static_cast<int>(Level::trace)});
        } else {
          return std::unexpected("invalid filter directive \"" + std::string(part) + "\"");
        }
      } else {
        std::string_view target = trim_ascii(part.substr(0, eq));
        std::string_view level = trim_ascii(part.substr(eq + 1));
        if (!valid_target(target)) {
          return std::unexpected("invalid filter target \"" + std::string(target) + "\"");
        }
        auto threshold = parse_threshold(level);
        if (!threshold)
          return std::unexpected(threshold.error());
        directives.push_back({std::string(target), *threshold});
      }
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  if (!any)
    return base::fail("empty filter");
  return Filter(std::move(directives));
}

Filter Filter::from_env() {
  if (const char* value = std::getenv(filter_env_var)) {
    if (auto parsed = parse(value))
      return std::move(*parsed);
  }
  return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  int l = static_cast<int>(level);
  if (l < min_threshold_)
    return false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target))
      return l >= d.threshold;
  }
  return l >= default_threshold_;
}

}  // namespace logging
