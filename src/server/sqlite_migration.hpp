#pragma once
// The local service's database-migration progress, relayed as the typed event
// "sqlite-migration-progress": {"type":"InProgress","value":N} or {"type":"Done"}.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace cli::sqlite_migration {

inline constexpr std::string_view event_name = "sqlite-migration-progress";

struct Done {};
BOOST_DESCRIBE_STRUCT(Done, (), ())

// Index 0 is InProgress with the number the service printed (0 to 255); index 1 is Done.
struct SqliteMigrationProgress : std::variant<std::uint8_t, Done> {
  using variant::variant;
  static SqliteMigrationProgress in_progress(std::uint8_t n) {
    return SqliteMigrationProgress(std::in_place_index<0>, n);
  }
  static SqliteMigrationProgress done() { return SqliteMigrationProgress(std::in_place_index<1>); }
  bool is_done() const { return index() == 1; }
};
constexpr wire::Union wire_traits(const SqliteMigrationProgress*) {
  return wire::Union{.name = "SqliteMigrationProgress",
                     .module = "verizorodar_uva::cli::sqlite_migration",
                     .tag = "type",
                     .content = "value"}
      .variants("InProgress", "Done");
}

// The value of a progress line: a number 0 to 255 (optional "+", leading zeros allowed), "done", or
// nothing. nullopt also for a line that is no progress line.
struct ProgressLine {
  std::optional<SqliteMigrationProgress> progress;
};
std::optional<ProgressLine> read_progress_line(std::string_view line);

}  // namespace cli::sqlite_migration
