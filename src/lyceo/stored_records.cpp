#include "lyceo/stored_records.hpp"

#include <algorithm>

#include <boost/describe/class.hpp>

#include "base/text.hpp"
#include "gateway/account_input.hpp"
#include "wire/wire.hpp"

namespace lyceo {

namespace {

bool stored_name_is_canonical(std::string_view name) {
  auto canonical = lyceo_gateway::account::normalize_username(name);
  return canonical && *canonical == name;
}

}  // namespace

namespace settings {

std::expected<LyceoNotice, wire::Error> read_value(const boost::json::value& value) {
  return wire::from_value<LyceoNotice>(value);
}

LastSession read_last_session(const boost::json::object& entries) {
  LastSession out;
  // Only a name already in its canonical form is offered: anything the rule would change or refuse
  // did not come from us.
  if (auto it = entries.find(session::settings_username_key);
      it != entries.end() && it->value().is_string() && stored_name_is_canonical(it->value().get_string()))
    out.username = std::string(it->value().get_string());
  if (auto it = entries.find(session::settings_notice_key); it != entries.end()) {
    if (auto read = read_value(it->value()))
      out.notice = *read;
  }
  return out;
}

}  // namespace settings

namespace keychain {

namespace {

struct StoredSession {
  std::string username;
  base::Secret token;
};
BOOST_DESCRIBE_STRUCT(StoredSession, (), (username, token))
constexpr wire::Record wire_traits(const StoredSession*) {
  return {.name = "StoredSession"};
}

bool acceptable_token(std::string_view token) {
  return !token.empty() && token.size() <= max_token_bytes &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

std::expected<Loaded, StoredFault> read_stored(std::string_view text) {
  if (!base::utf8_valid(text))
    return std::unexpected(StoredFault::not_text);
  auto stored = wire::from_json<StoredSession>(text);
  if (!stored)
    return std::unexpected(StoredFault::unreadable);
  if (!stored_name_is_canonical(stored->username) || !acceptable_token(stored->token.expose()))
    return std::unexpected(StoredFault::refused);
  return Loaded{std::move(stored->username), std::move(stored->token)};
}

void append_stored(std::string& out, std::string_view username, const base::Secret& token) {
  wire::append_json(out, StoredSession{std::string(username), token});
}

}  // namespace keychain

}  // namespace lyceo
