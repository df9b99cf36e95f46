#pragma once
// Untyped JSON: the strict text reader and the writers, for code that works on JSON values directly.
//
// The reader takes exactly one value surrounded by nothing but the four JSON white-space bytes, refuses
// a byte order mark, invalid UTF-8, lone surrogate escapes and nesting beyond 127 levels, and (unless
// told otherwise) a key repeated within one object. Objects keep the text order of their keys.
//
// The writers follow the wire rules: compact, strings escaped minimally (quotation mark, backslash and
// control characters only; "/" and non-ASCII written as is, bytes that are not UTF-8 as U+FFFD),
// integers at full width, doubles as the shortest text that reads back ("3.0", "1e16", "1e-6", "-0.0"),
// NaN and infinities as null. An untyped value's object keys are written in ascending byte order, the
// order of a parsed value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wire/error.hpp"

namespace boost::json {
class value;
}

namespace wire {

// Arrays and objects may nest this deep; the outermost value is the first level.
inline constexpr std::size_t max_depth = 127;

enum class Duplicates {
  refuse,     // "duplicate field `k`": the rule for JSON text
  last_wins,  // the last value of a repeated key is kept: the rule for IPC arguments
};

struct ParseOptions {
  Duplicates duplicates = Duplicates::refuse;
  std::size_t max_depth = wire::max_depth;
};

// The value of a large text keeps what was read in a few blocks, freed together when the last of its
// parts goes (a part moved out keeps them); later changes and copies allocate as any value's do.
std::expected<boost::json::value, Error> parse(std::string_view text, ParseOptions options = {});

// A page's IPC request as the framework receives it: one envelope object whose members carry the
// command's arguments (or an event's payload). Repeated keys keep their last value, and the envelope's
// own level does not count against the depth of what it carries.
std::expected<boost::json::value, Error> parse_request(std::string_view text);
// Command arguments on their own, read by the same rules as inside a request.
std::expected<boost::json::value, Error> parse_arguments(std::string_view text);

// The text of the value of the last member `key` of the object written in `object_text` (JSON text
// that has already been read once without error); none when the object has no such member.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

// Compact, keys sorted by byte order.
std::string write(const boost::json::value& v);
void append(std::string& out, const boost::json::value& v);
// Two-space indent, "key": value, keys sorted by byte order (report files).
std::string write_pretty_sorted(const boost::json::value& v);

// Pieces of the writers, for hand-written encoders.
void append_string(std::string& out, std::string_view s);  // with the quotation marks
void append_double(std::string& out, double v);            // null when not finite
void append_float(std::string& out, float v);
std::string format_double(double v);  // the number layout alone ("inf"/"NaN" never occur: see above)

}  // namespace wire
