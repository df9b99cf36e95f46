#pragma once
// The rules that text typed by a student passes before it is sent to the account service. Each rule
// returns the canonical form that is sent, or the one error index of the rule; a refused input is
// never sent. Pure functions: no state, no I/O, no locale.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lyceo_gateway::account {

// Error indexes of the rules (the index of invalid input, 0, stands in credential.hpp).
inline constexpr std::uint8_t kPasswordRejected = 15;
inline constexpr std::uint8_t kInviteInvalid = 21;
inline constexpr std::uint8_t kEmailCodeInvalid = 24;

// What a sign-in field names: a canonical user name or a canonical e-mail address.
struct SignInIdentifier {
  enum class Kind : std::uint8_t { username, email };
  Kind kind = Kind::username;
  std::string text;

  bool operator==(const SignInIdentifier&) const = default;
};

// An e-mail address when the text holds an "@" anywhere, else a user name; 0 when that rule refuses.
std::expected<SignInIdentifier, std::uint8_t> parse_sign_in_identifier(std::string_view typed);

// Trimmed and ASCII-lower-cased; 3 to 24 bytes of a-z, 0-9 and "_", not starting with "_". A stored
// name is acceptable only when this returns exactly the stored text. Failure: 0.
std::expected<std::string, std::uint8_t> normalize_username(std::string_view name);

// Trimmed and lower-cased by the full Unicode mapping; at most 320 bytes, no white space or control
// character, one "@" that is not first, followed by a part with a ".". Failure: 0.
std::expected<std::string, std::uint8_t> normalize_email(std::string_view address);

// A password for sign-in or the current one of a change: 1 to 128 characters. Failure: 0.
// Passwords are sent as typed, never trimmed or case-folded.
std::expected<void, std::uint8_t> check_password(std::string_view password);

// A new password: 8 to 128 characters. Failure: 15.
std::expected<void, std::uint8_t> check_new_password(std::string_view password);

// Trimmed, its first "-" removed, upper-cased; 6 or 8 characters of the invite alphabet. Failure: 21.
std::expected<std::string, std::uint8_t> normalize_invite_code(std::string_view code);

// Trimmed; exactly six ASCII digits. Failure: 24.
std::expected<std::string, std::uint8_t> check_email_code(std::string_view code);

}  // namespace lyceo_gateway::account
