#pragma once
// The rules every part of computer history applies: which application ids exist, which preferences
// may be saved, whether an application may be recorded now, and which queries may run. Pure functions:
// no state, no lock, callable from any thread; a refusal is one sentence for the front end.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "history/computer_history_policy.hpp"

namespace computer_history::policy {

// 1 to 200 bytes of non-empty dot-separated parts of ASCII letters, digits, "-" and "_", with at least
// one dot; compared byte for byte elsewhere.
bool is_valid_app_id(std::string_view id);

// The preferences with `allowedApps` sorted by bytes and without repeats, or the first refusal.
std::expected<ComputerHistoryPreferences, std::string> validate_preferences(
    ComputerHistoryPreferences preferences, std::string_view own_id);

// Whether `app_id` may be recorded under `preferences` now. A disabled or unconsented configuration
// answers "paused" before it looks at the application, so it never tells whether one is listed.
std::expected<void, std::string> check_app_allowed(const ComputerHistoryPreferences& preferences,
                                                   std::string_view own_id, std::string_view app_id);

// Whether the query may run; it is not changed.
std::expected<void, std::string> validate_query(const ComputerHistoryQuery& query);

// Any text form of a UUID (32 hex digits, hyphenated 8-4-4-4-12, that in braces, or the hyphenated
// form behind "urn:uuid:"; digits of either case) in the hyphenated lower-case form the store writes;
// none when the text is no UUID. The reader is base::parse_uuid, shared with computer use.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace computer_history::policy
