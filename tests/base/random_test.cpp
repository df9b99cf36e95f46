#include "base/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(Random, UuidV4HasTheVersionAndVariantBits) {
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = base::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, HexAndBytes) {
  EXPECT_EQ(base::random_hex(16).size(), 32u);
  EXPECT_NE(base::random_hex(16), base::random_hex(16));
  std::array<std::byte, 0> none{};
  base::random_bytes(none);  // an empty request must not block or fail
  EXPECT_NE(base::random_u64(), base::random_u64());
}

}  // namespace
