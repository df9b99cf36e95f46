#pragma once
// Untyped JSON: the strict text reader and the writers, for code that works on JSON values directly.
//
// The reader takes exactly one value surrounded by nothing but the four JSON white-space bytes, refuses
// a byte order mark, invalid UTF-8, lone surrogate escapes and nesting beyond 127 levels, and (unless
// told otherwise) a key repeated within one object. Objects keep the text order of their keys.
//
// The writers follow the wire rules: compact, strings escaped minimally (quotation mark, backslash and
// control characters only; "/" and non-ASCII written as is), integers at full width, doubles as the
// shortest text that reads back ("3.0", "1e16", "1e-6", "-0.0"), NaN and infinities as null. An untyped
// value's object keys are written in ascending byte order, the order of a parsed value.

#include <expected>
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
};

std::expected<boost::json::value, Error> parse(std::string_view text, ParseOptions options = {});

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
