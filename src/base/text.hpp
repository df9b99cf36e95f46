#pragma once
// Text helpers: UTF-8 validation and lossy decoding, Unicode white space, ASCII case, name cases.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// --- UTF-8 ---------------------------------------------------------------------------------------

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes consumed
};

// Decodes the scalar value at the start of `text`; nullopt for an invalid or truncated sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::optional<DecodedChar> utf8_decode_one(std::string_view text) noexcept;

// Length of the longest valid prefix; equals text.size() when the whole text is valid.
std::size_t utf8_valid_prefix(std::string_view text) noexcept;
inline bool utf8_valid(std::string_view text) noexcept {
  return utf8_valid_prefix(text) == text.size();
}

// Replaces each maximal invalid subpart with U+FFFD, the way most decoders do it.
std::string utf8_lossy(std::string_view bytes);

void utf8_append(std::string& out, char32_t code_point);

// Number of scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that does not cut a character in two.
std::string_view utf8_truncate(std::string_view text, std::size_t max_bytes) noexcept;

// --- UTF-16 units ---------------------------------------------------------------------------------

// Lengths as UTF-16 (the unit Windows text and its limits are measured in) counts them: a character
// above U+FFFF takes two units, every other character one, U+0000 included (the whole text counts,
// a caller that ends text at a NUL cuts it first), and each byte of an invalid sequence one (no fewer
// than any decoder of it makes, so a limit counted this way holds for its decoded form too).
std::size_t utf16_length(std::string_view utf8) noexcept;
// The longest prefix of at most `units` UTF-16 units, counted as `utf16_length` counts them; it never
// splits a character.
std::string_view utf16_prefix(std::string_view utf8, std::size_t units) noexcept;

// --- White space ---------------------------------------------------------------------------------

// The Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t c) noexcept;
// The four JSON / ASCII white-space bytes: space, tab, LF, CR.
inline bool is_ascii_white_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Trimming by the Unicode White_Space property (on valid UTF-8; invalid bytes stop the trim).
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// --- ASCII case ----------------------------------------------------------------------------------

bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// The value of one hexadecimal digit (either case), or -1 for any other character.
inline int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with_ascii_icase(std::string_view text, std::string_view prefix) noexcept;

// --- Name cases ----------------------------------------------------------------------------------

// How a declared name becomes a wire name. Field names are declared snake_case and enumerator
// names PascalCase; the conversions follow the usual rename rules for each.
enum class CaseRule {
  none,
  lower,            // "lowercase"
  upper,            // "UPPERCASE"
  pascal,           // "PascalCase"
  camel,            // "camelCase"
  snake,            // "snake_case"
  screaming_snake,  // "SCREAMING_SNAKE_CASE"
  kebab,            // "kebab-case"
  screaming_kebab,  // "SCREAMING-KEBAB-CASE"
};

std::string rename_field(std::string_view snake_name, CaseRule rule);
std::string rename_variant(std::string_view pascal_name, CaseRule rule);

// Splits a declared PascalCase or camelCase identifier at each capital: "HttpServer" -> http_server.
std::string camel_to_snake(std::string_view name);
std::string snake_to_camel(std::string_view name);
std::string snake_to_kebab(std::string_view name);

}  // namespace base
