#include "config/glob.hpp"

namespace config {

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Kind::any_run) {
        glob.tokens_.push_back({Kind::any_run});
      }
      ++i;
    } else if (c == '?') {
      glob.tokens_.push_back({Kind::any_one});
      ++i;
    } else if (c == '[') {
      Token set{Kind::set};
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        char m = pattern[j];
        if (m == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          set.ranges.emplace_back(m, pattern[j + 2]);
          j += 3;
        } else {
          set.chars.push_back(m);
          ++j;
        }
      }
      if (!closed)
        return std::unexpected("unclosed character set in glob pattern: " + glob.pattern_);
      glob.tokens_.push_back(std::move(set));
      i = j + 1;
    } else {
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Kind::literal) {
        glob.tokens_.push_back({Kind::literal});
      }
      glob.tokens_.back().chars.push_back(c);
      ++i;
    }
  }
  return glob;
}

bool Glob::Token::set_contains(unsigned char c) const noexcept {
  bool found = chars.find(static_cast<char>(c)) != std::string::npos;
  for (auto [lo, hi] : ranges) {
    if (c >= static_cast<unsigned char>(lo) && c <= static_cast<unsigned char>(hi))
      found = true;
  }
  return found != negated;
}

bool Glob::matches(std::string_view text) const noexcept {
  return match_from(0, text);
}

bool Glob::match_from(size_t token, std::string_view text) const noexcept {
  // Iterative with one back-tracking point per star: the classic linear-ish wildcard walk. Patterns
  // here hold one or two stars, so the worst case stays tiny.
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    switch (t.kind) {
      case Kind::literal:
        if (!text.starts_with(t.chars))
          return false;
        text.remove_prefix(t.chars.size());
        break;
      case Kind::any_one:
        if (text.empty())
          return false;
        text.remove_prefix(1);
        break;
      case Kind::set:
        if (text.empty() || !t.set_contains(static_cast<unsigned char>(text.front())))
          return false;
        text.remove_prefix(1);
        break;
      case Kind::any_run:
        if (token + 1 == tokens_.size())
          return true;
        for (size_t skip = 0; skip <= text.size(); ++skip) {
          if (match_from(token + 1, text.substr(skip)))
            return true;
        }
        return false;
    }
  }
  return text.empty();
}

}  // namespace config
