#pragma once
// Decode errors and their shared wording.
//
// Every decoder of every type uses these texts, so that a refused value reads the same wherever it is
// reported: "invalid type: integer `5`, expected a string", "missing field `port`",
// "unknown variant `x`, expected `windows` or `linux`". Errors found in JSON text end with
// " at line L column C"; errors found in an already-parsed value carry no position.

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace wire {

struct Error {
  std::string message;   // the whole text, position included on the text path
  std::size_t line = 0;  // 1-based; 0 when the input was a parsed value
  std::size_t column = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

// Thrown by an encoder for a value that has no JSON form (an enum value outside its variants), so that
// nothing unreadable is ever written; the IPC layer answers it as a failed call.
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace errors {

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {len}, expected {expected}"
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string> expected);

// The description of a value found: "null", "boolean `true`", "integer `7`", "floating point `1.5`",
// "string \"a\"", "sequence", "map".
std::string describe(const boost::json::value& v);
std::string describe_string(std::string_view s);
std::string describe_integer(long long v);
std::string describe_unsigned(unsigned long long v);
std::string describe_float(double v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none_text` when the list is empty.
std::string one_of(std::span<const std::string> names, std::string_view none_text);

// The texts with which a command argument fails before the command runs.
// "invalid args `{argument}` for command `{command}`: {decode error}"
std::string invalid_args(std::string_view argument, std::string_view command, std::string_view error);
// "command {command} missing required key {argument}"
std::string missing_argument(std::string_view command, std::string_view argument);
// "command {command} expected a value for key {argument} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view argument);

}  // namespace errors
}  // namespace wire
