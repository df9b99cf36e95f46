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
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.in), c.out) << c.out;
    EXPECT_EQ(base::base64_decode(c.out), c.in) << c.out;
  }
}

// Decoding accepts exactly the one text an encoder writes for the bytes.
TEST(Base64, StrictDecoding) {
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm 9v",
                           "Zm9v=", "Zg==Zg==", "-_8=", "Zm9vYg=A"})
    EXPECT_EQ(base::base64_decode(text), std::nullopt) << text;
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
    EXPECT_EQ(base::base64url_decode(c.out), c.in) << c.out;
  }
  // Padding, the standard alphabet's own characters and a length no encoding has are refused.
  for (std::string_view bad : {"Zg==", "+/8", "Z", "Zm9vY", "Zm 9v"})
    EXPECT_EQ(base::base64url_decode(bad), std::nullopt) << bad;
}

}  // namespace
