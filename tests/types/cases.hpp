#pragma once
// Tables of decode cases run on both decode paths: JSON text (files, bodies, markers) and a parsed
// value (command arguments, whose repeated keys keep their last value).

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "wire/wire.hpp"

namespace types_test {

// "ok " + the re-encoded value, or the error text.
template <class T>
std::string text(std::string_view json) {
  auto r = wire::from_json<T>(json);
  if (!r)
    return r.error().message;
  return "ok " + wire::to_json(*r);
}

template <class T>
std::string value(std::string_view json) {
  auto v = wire::parse_arguments(json);  // as the IPC layer reads a page's arguments
  if (!v)
    return "unparsable: " + v.error().message;
  auto r = wire::from_value<T>(*v);
  if (!r)
    return r.error().message;
  return "ok " + wire::to_json(*r);
}

inline std::string strip_position(std::string_view s) {
  auto at = s.rfind(" at line ");
  return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

// `expected` is the parsed-value result (no position); the text path must give the same text
// followed by a position, unless `by_text` says otherwise ("" = same).
struct Case {
  std::string_view input;
  std::string_view expected;
  std::string_view by_text = {};
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(value<T>(c.input), c.expected);
    const std::string t = text<T>(c.input);
    if (!c.by_text.empty())
      EXPECT_EQ(strip_position(t), c.by_text);
    else
      EXPECT_EQ(strip_position(t), c.expected);
    if (!t.starts_with("ok "))
      EXPECT_NE(t.find(" at line "), std::string::npos) << t;
  }
}

// Value-path cases only (command arguments).
template <class T>
void check_values(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(value<T>(c.input), c.expected);
  }
}

}  // namespace types_test
