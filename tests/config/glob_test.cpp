#include "config/glob.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Glob, MatchesWholeTextCaseSensitively) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mainx", false},
      {"main-*", "main-", true},
      {"main-*", "main-2", true},
      {"main-*", "main", false},
      {"main-*", "mainx", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"http://*", "http://a/b/c?d", true},
      {"http://*", "HTTP://a", false},
      {"https://h/auth/authorize[?]*", "https://h/auth/authorize?x=1", true},
      {"https://h/auth/authorize[?]*", "https://h/auth/authorize?", true},
      {"https://h/auth/authorize[?]*", "https://h/auth/authorize", false},
      {"https://h/auth/authorize[?]*", "https://h/auth/authorizeX", false},
      {"v?ice", "voice", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, UnclosedSetDoesNotCompile) {
  EXPECT_FALSE(Glob::compile("abc[de"));
  EXPECT_FALSE(Glob::compile("["));
  EXPECT_TRUE(Glob::compile("[]]"));  // a leading "]" is a member
}

}  // namespace
}  // namespace config
