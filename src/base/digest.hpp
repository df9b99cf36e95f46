#pragma once
// Message digests (OpenSSL underneath; none of it shows here).

#include <string>
#include <string_view>

namespace base {

// SHA-256 of the bytes in lower-case hexadecimal (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace base
