#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(Secret, KeepsAndComparesItsBytes) {
  base::Secret s("hunter2");
  EXPECT_EQ(s.expose(), "hunter2");
  EXPECT_TRUE(s.equals("hunter2"));
  EXPECT_FALSE(s.equals("hunter3"));
  EXPECT_FALSE(s.equals("hunter"));
  EXPECT_TRUE(base::Secret("x") == base::Secret("x"));
  EXPECT_TRUE(base::Secret() == base::Secret(""));
}

TEST(Secret, TakingAStringWipesTheSource) {
  std::string source = "a-long-token-value-that-is-not-short-string-optimised";
  const char* buffer = source.data();
  std::size_t capacity = source.capacity();
  base::Secret s(std::move(source));
  EXPECT_EQ(s.expose(), "a-long-token-value-that-is-not-short-string-optimised");
  // The moved-from string kept its heap buffer, now cleared over its whole capacity.
  ASSERT_EQ(source.data(), buffer);
  for (std::size_t i = 0; i < capacity; ++i)
    ASSERT_EQ(buffer[i], '\0') << i;
}

TEST(Secret, WipeStringCoversTheWholeCapacity) {
  std::string s = "0123456789012345678901234567890123456789";
  s.resize(3);  // the old tail still sits in the buffer past size()
  const char* data = s.data();
  std::size_t capacity = s.capacity();
  base::wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < capacity; ++i)
    ASSERT_EQ(data[i], '\0') << i;
}

TEST(Secret, CopiesAreIndependentAndMovesEmptyTheSource) {
  base::Secret a("one");
  base::Secret b = a;
  a = base::Secret("two");
  EXPECT_EQ(b.expose(), "one");
  base::Secret c = std::move(a);
  EXPECT_EQ(c.expose(), "two");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  c.clear();
  EXPECT_TRUE(c.empty());
}

TEST(Secret, PrintsWithoutItsContent) {
  base::Secret s("p@ssw0rd");
  std::ostringstream os;
  base::PrintTo(s, &os);
  EXPECT_EQ(os.str().find("p@ssw0rd"), std::string::npos);
  EXPECT_NE(os.str().find("redacted"), std::string::npos);
  EXPECT_EQ(testing::PrintToString(s).find("p@ssw0rd"), std::string::npos);
}

TEST(Secret, ConstantTimeEqualsTable) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true}, {"a", "a", true}, {"a", "b", false}, {"ab", "a", false}, {"\0x"sv, "\0y"sv, false}};
  for (const auto& c : cases)
    EXPECT_EQ(base::constant_time_equals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
