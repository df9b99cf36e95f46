#pragma once
// Shell-style glob patterns, compiled once and matched against a whole text, case-sensitively.
//
// "*" matches any run of characters (the empty run and "/" included), "?" matches one character, and
// "[...]" one character of a set ("[!...]" outside it, "a-z" ranges); "[?]" is therefore a literal
// question mark. Window and webview labels and the opener's URL lists use these patterns. Matching
// works on bytes: labels and URL texts are ASCII in practice, and a multi-byte character is simply
// several "?" positions.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace config {

class Glob {
 public:
  // Fails with a description when a "[" set is not closed.
  static std::expected<Glob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const noexcept;
  const std::string& pattern() const noexcept { return pattern_; }

 private:
  enum class Kind : uint8_t { literal, any_one, any_run, set };
  struct Token {
    Kind kind;
    bool negated = false;
    std::string chars;                          // literal text, or the set's single characters
    std::vector<std::pair<char, char>> ranges;  // the set's ranges
    bool set_contains(unsigned char c) const noexcept;
  };
  bool match_from(size_t token, std::string_view text) const noexcept;

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace config
