#pragma once
// One event as a line of text, the same in the file and on the console:
//
//   2026-12-14T18:09:10.123456Z  INFO outer{id=7}:inner: verizorodar_uva::server: listening port=4096
//
// UTC time with microseconds, the level in five columns, the enclosing spans outermost first (each
// with its fields in braces when it has any, and a colon), the target, ": ", the message and the
// event's fields as " name=value". Colour codes only when asked for (the console); the text between
// the codes is the same as without them.

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "logging/filter.hpp"

namespace logging {

struct Field {
  std::string_view name;  // a literal in practice; must outlive the log call
  std::string value;
};
using Fields = std::vector<Field>;

namespace detail {
inline void add_fields(Fields&) {}
template <typename V, typename... Rest>
void add_fields(Fields& out, std::string_view name, V&& value, Rest&&... rest) {
  if constexpr (std::is_convertible_v<V&&, std::string_view>) {
    out.push_back(Field{name, std::string(std::string_view(value))});
  } else {
    out.push_back(Field{name, fmt::format("{}", std::forward<V>(value))});
  }
  add_fields(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

// fields("port", 4096, "host", host): name/value pairs; values go through fmt's "{}".
template <typename... Args>
Fields fields(Args&&... args) {
  static_assert(sizeof...(Args) % 2 == 0, "fields() takes name, value pairs");
  Fields out;
  out.reserve(sizeof...(Args) / 2);
  detail::add_fields(out, std::forward<Args>(args)...);
  return out;
}

struct Record {
  base::WallTime time;
  Level level;
  std::string_view target;
  std::string_view spans;  // "outer{id=7}:inner:" or empty (see span_prefix)
  std::string_view message;
  std::span<const Field> fields;
};

// Appends the line for `record`, with its final line feed, to `out`.
void format_line(const Record& record, bool color, std::string& out);

// "2026-12-14T18:09:10.123456Z"
void format_timestamp(base::WallTime time, std::string& out);

// One span's part of the prefix: "name{a=1 b=2}:" or "name:".
void append_span(std::string& out, std::string_view name, std::span<const Field> fields);

}  // namespace logging
