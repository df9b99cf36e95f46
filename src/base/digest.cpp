#include "base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace base {

namespace {
// The TLS library frees its tables from an exit handler unless told otherwise at its first set-up.
// Work abandoned at quit (a sign-out past its limit, left on a detached thread) can still be inside
// the library while the process exits, and crashed there; the tables live as long as the process.
[[maybe_unused]] const bool tls_library_kept_at_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace base
