#pragma once
// Reading back the two records of the session that outlive the process, from the bytes that were
// kept: the settings store's entries and the remembered session's secret text. Both are outside
// input by the time they are read (another version, a damaged file, another program), so nothing here
// trusts them; the stores themselves (session_settings.hpp, keychain.hpp) open the files and log.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/secret.hpp"
#include "lyceo/session_status.hpp"
#include "wire/error.hpp"

namespace lyceo::settings {

using session::LyceoNotice;

struct LastSession {
  // Present only when the stored text is already a canonical user name.
  std::optional<std::string> username;
  std::optional<LyceoNotice> notice;
};

// The stored notice value: its wire name (exact, case included) or the one-key object form.
std::expected<LyceoNotice, wire::Error> read_value(const boost::json::value& value);

// The two facts from the settings store's entries; a value that does not pass is absent.
LastSession read_last_session(const boost::json::object& entries);

}  // namespace lyceo::settings

namespace lyceo::keychain {

// The longest token a remembered session may hold.
inline constexpr std::size_t max_token_bytes = 4096;

// The remembered session as read back: a canonical user name and a token of 1 to 4096 bytes from
// 0x21 to 0x7E.
struct Loaded {
  std::string username;
  base::Secret token;
};

enum class StoredFault {
  not_text,    // not UTF-8
  unreadable,  // not the stored JSON form
  refused,     // a user name not in its canonical form, or a token outside the rule
};

// The secret text as the credential store holds it: {"username":"…","token":"…"}. Reading skips
// other members, refuses a member twice and also takes the two strings as an array in this order.
std::expected<Loaded, StoredFault> read_stored(std::string_view text);
// Appends the stored form to `out`; the caller reserves room first and wipes `out` after.
void append_stored(std::string& out, std::string_view username, const base::Secret& token);

}  // namespace lyceo::keychain
