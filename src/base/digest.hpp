#pragma once
// Message digests (OpenSSL underneath; none of it shows here).

#include <array>
#include <string>
#include <string_view>

namespace base {

// SHA-256 of the bytes: the 32 raw bytes, and in lower-case hexadecimal (64 characters).
std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace base
