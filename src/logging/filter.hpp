#pragma once
// Levels and the target filter.
//
// A filter is a comma-separated list of directives. Each directive is `target=level`, a bare `level`
// (the level for every target no other directive names) or a bare `target` (everything from it).
// Levels are trace, debug, info, warn, error and off, in any letter case. A target matches every
// event whose target starts with it; when several match, the longest wins. Targets no directive
// matches are off unless a bare level says otherwise.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// A threshold one above `error`: nothing passes.
inline constexpr int level_off = 5;

// " INFO", "ERROR", ...: the five-column form of the line format.
std::string_view level_label(Level level) noexcept;

// Parses "trace" ... "error" (any case).
std::expected<Level, std::string> parse_level(std::string_view text);

// The filter used when the environment gives none (or gives one that does not parse).
inline constexpr std::string_view default_filter_text =
    "verizorodar_uva=info,zuduvodazad_desktop=info,sidecar=info";

// The environment variable that may carry a filter.
inline constexpr const char* filter_env_var = "LYCEO_LOG";

class Filter {
 public:
  struct Directive {
    std::string target;  // empty for the bare-level default
    int threshold;       // lowest Level that passes; level_off for "off"
  };

  // The default filter.
  Filter();

  static std::expected<Filter, std::string> parse(std::string_view text);

  // The environment's filter when `filter_env_var` is set and parses, otherwise the default.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const noexcept;

  // The lowest level any target may log at (level_off when the filter lets nothing through); lets
  // callers reject most events without looking at the target.
  int min_threshold() const noexcept { return min_threshold_; }

  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  explicit Filter(std::vector<Directive> directives);
  std::vector<Directive> directives_;  // longest target first
  int default_threshold_ = level_off;
  int min_threshold_ = level_off;
};

}  // namespace logging
