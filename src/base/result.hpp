#pragma once
// Failures are values: a fallible operation answers std::expected<T, std::string>, and its failure
// branch is written `return base::fail(text);` whatever form the text comes in.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}
inline std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}
inline std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}

}  // namespace base
