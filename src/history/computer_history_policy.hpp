#pragma once
// The computer-history records: preferences ("preferences.json" and the commands), the search query,
// its cursor, one record and one page of results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace computer_history::policy {

inline constexpr std::string_view module_path = "verizorodar_uva::computer_history::policy";
inline constexpr std::string_view preferences_file = "preferences.json";
// The page size of a query that gives no limit.
inline constexpr std::uint32_t default_query_limit = 50;

// Every key required; undeclared keys are refused.
struct ComputerHistoryPreferences {
  bool enabled = false;
  std::vector<std::string> allowed_apps;
  std::uint32_t consent_revision = 0;  // 0: no consent accepted
  std::uint32_t retention_days = 0;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryPreferences, (),
                      (enabled, allowed_apps, consent_revision, retention_days))
constexpr wire::Record wire_traits(const ComputerHistoryPreferences*) {
  return {.name = "ComputerHistoryPreferences",
          .module = module_path,
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

// The position after the last record already delivered; handed back unchanged.
struct ComputerHistoryCursor {
  std::int64_t captured_at = 0;  // Unix milliseconds
  std::string id;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryCursor, (), (captured_at, id))
constexpr wire::Record wire_traits(const ComputerHistoryCursor*) {
  return wire::Record{.name = "ComputerHistoryCursor",
                      .module = module_path,
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true}
      .field("captured_at", {.binding = wire::Prim::f64});
}

// Argument `input` of `computer_history_query`. Every key may be left out of the object; the array
// form needs all six elements, "search" being followed by keys without a default.
struct ComputerHistoryQuery {
  std::string search;
  std::optional<std::string> bundle_id;
  std::optional<std::int64_t> since;  // inclusive, Unix milliseconds
  std::optional<std::int64_t> until;
  std::optional<ComputerHistoryCursor> cursor;
  std::optional<std::uint32_t> limit;  // none: default_query_limit
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryQuery, (), (search, bundle_id, since, until, cursor, limit))
constexpr wire::Record wire_traits(const ComputerHistoryQuery*) {
  return wire::Record{.name = "ComputerHistoryQuery",
                      .module = module_path,
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true}
      .field("search", {.defaulted = true})
      .field("since", {.binding = wire::Prim::f64})
      .field("until", {.binding = wire::Prim::f64});
}

constexpr std::uint32_t effective_limit(const ComputerHistoryQuery& q) {
  return q.limit ? *q.limit : default_query_limit;
}

struct ComputerHistoryRecord {
  std::string id;  // a random UUID, hyphenated
  std::int64_t captured_at = 0;
  std::string bundle_id;
  std::string application;
  std::string text;
  bool truncated = false;  // the text was shortened before it was stored
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryRecord, (), (id, captured_at, bundle_id, application, text, truncated))
constexpr wire::Record wire_traits(const ComputerHistoryRecord*) {
  return wire::Record{
      .name = "ComputerHistoryRecord", .module = module_path, .rename_all = base::CaseRule::camel}
      .field("captured_at", {.binding = wire::Prim::f64});
}

// The result of `computer_history_query`: newest first; "cursor" null when nothing further matches.
struct ComputerHistoryPage {
  std::vector<ComputerHistoryRecord> records;
  std::optional<ComputerHistoryCursor> cursor;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryPage, (), (records, cursor))
constexpr wire::Record wire_traits(const ComputerHistoryPage*) {
  return {.name = "ComputerHistoryPage", .module = module_path, .rename_all = base::CaseRule::camel};
}

// The preferences file's text: the compact record, no line end.
std::string preferences_file_text(const ComputerHistoryPreferences& preferences);

// The only consent revision that lets collection run.
inline constexpr std::uint32_t current_consent_revision = 1;
inline constexpr std::size_t max_allowed_apps = 128;
inline constexpr std::uint32_t min_retention_days = 1;
inline constexpr std::uint32_t max_retention_days = 90;
inline constexpr std::size_t max_search_bytes = 512;
inline constexpr std::uint32_t max_query_limit = 100;
// Every time the front end sends stays below 2^53, which a JavaScript number holds exactly.
inline constexpr std::int64_t max_front_end_time = (std::int64_t{1} << 53) - 1;

inline constexpr std::string_view limits_text =
    "Choose at most 128 applications and between 1 and 90 retention days";
inline constexpr std::string_view invalid_apps_text = "Choose valid applications other than Brevaro itself";
inline constexpr std::string_view consent_text =
    "Review history collection and choose at least one application before turning it on";
inline constexpr std::string_view paused_text = "Computer history is paused";
inline constexpr std::string_view not_allowed_text = "This application is not allowed for computer history";
inline constexpr std::string_view invalid_query_text =
    "The history query is invalid; shorten your search or adjust the dates";

// What a store reports when no preferences were saved.
inline ComputerHistoryPreferences default_preferences() {
  return {.enabled = false, .allowed_apps = {}, .consent_revision = 0, .retention_days = 7};
}

}  // namespace computer_history::policy
