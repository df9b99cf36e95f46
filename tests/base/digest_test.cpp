#include "base/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256Hex, StandardVectorsAndEmbeddedNul) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // Two blocks.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // The whole view is hashed, not a C string that ends at the first NUL.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::sha256_hex(c.in), c.out) << c.out;
}

}  // namespace
