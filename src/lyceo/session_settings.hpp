#pragma once
// Two small facts about the last session, kept outside the credential store so that the next start
// can say why the previous session ended and offer the user name again: the notice of the last ending
// and the user name. Both live in the key-value store file "lyceo.settings.dat" in the application's
// data folder.
//
// The callers decide when to write; nothing here ever fails towards them. A store that cannot be
// opened or written is logged and the calling flow goes on.

#include <expected>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "lyceo/session_status.hpp"
#include "lyceo/stored_records.hpp"  // LastSession, read_value
#include "wire/error.hpp"

namespace lyceo::settings {

// Never fails: an unusable store or value gives absent fields. Stored values that do not pass are
// left in the file, untouched.
LastSession load(const framework::AppHandle& app);

// Present: the key is set; absent: the key is removed (never written as null). The whole store is then
// written to its file; the change stays in memory even when writing fails.
void save_notice(const framework::AppHandle& app, std::optional<LyceoNotice> notice);
void save_username(const framework::AppHandle& app, std::optional<std::string> username);

}  // namespace lyceo::settings
