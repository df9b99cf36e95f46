#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, StandardVectorsAndHighBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:p\xC3\xA4ss", "dXNlcjpww6Rzcw=="},
      {std::string("\xFF\xFE\x00\x80", 4), "//4AgA=="},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::base64_encode(c.in), c.out) << c.out;
}

TEST(Base64, UrlSafeAlphabetWithoutPadding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"\xFB\xFF", "-_8"}, {std::string("\xFF\xFE\x00\x80", 4), "__4AgA"},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    EXPECT_EQ(base::base64url_encode(std::span<const unsigned char>(p, c.in.size())), c.out) << c.out;
  }
}

}  // namespace
