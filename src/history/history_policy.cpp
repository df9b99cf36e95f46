#include "history/history_policy.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "computer/access_policy.hpp"

namespace computer_history::policy {

bool is_valid_app_id(std::string_view id) {
  // Computer use and history name applications by one rule.
  return computer::policy::is_valid_application_id(id);
}

std::expected<ComputerHistoryPreferences, std::string> validate_preferences(
    ComputerHistoryPreferences preferences, std::string_view own_id) {
  if (preferences.allowed_apps.size() > max_allowed_apps || preferences.retention_days < min_retention_days ||
      preferences.retention_days > max_retention_days)
    return base::fail(limits_text);
  for (const auto& app : preferences.allowed_apps)
    if (!is_valid_app_id(app) || app == own_id)
      return base::fail(invalid_apps_text);
  auto& apps = preferences.allowed_apps;
  std::sort(apps.begin(), apps.end());
  apps.erase(std::unique(apps.begin(), apps.end()), apps.end());
  if (preferences.enabled && (preferences.consent_revision != current_consent_revision || apps.empty()))
    return base::fail(consent_text);
  return preferences;
}

std::expected<void, std::string> check_app_allowed(const ComputerHistoryPreferences& preferences,
                                                   std::string_view own_id, std::string_view app_id) {
  if (!preferences.enabled || preferences.consent_revision != current_consent_revision)
    return base::fail(paused_text);
  if (app_id == own_id || !is_valid_app_id(app_id) ||
      std::find(preferences.allowed_apps.begin(), preferences.allowed_apps.end(), app_id) ==
          preferences.allowed_apps.end())
    return base::fail(not_allowed_text);
  return {};
}

namespace {

bool front_end_time(std::int64_t t) {
  return t >= 0 && t <= max_front_end_time;
}

}  // namespace

std::expected<void, std::string> validate_query(const ComputerHistoryQuery& query) {
  const bool valid =
      query.search.size() <= max_search_bytes && query.search.find('\0') == std::string::npos &&
      (!query.bundle_id || is_valid_app_id(*query.bundle_id)) &&
      (!query.limit || (*query.limit >= 1 && *query.limit <= max_query_limit)) &&
      (!query.cursor || (canonical_uuid(query.cursor->id) && front_end_time(query.cursor->captured_at))) &&
      (!query.since || front_end_time(*query.since)) && (!query.until || front_end_time(*query.until)) &&
      !(query.since && query.until && *query.since > *query.until);
  if (!valid)
    return base::fail(invalid_query_text);
  return {};
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  // The same reader as every other UUID the front end sends (the action's snapshot id), so a form
  // one of them refuses is refused by both.
  return base::parse_uuid(text);
}

}  // namespace computer_history::policy
