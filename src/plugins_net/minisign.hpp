#pragma once
// Release signatures: minisign public keys and signatures, verified with Ed25519.
//
// A public key file is two lines: an "untrusted comment:" line and the base64 of "Ed", an 8-byte
// key id and the 32-byte key. A signature file is four lines: an untrusted comment, the base64 of
// the algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 digest is), the key id and
// the 64-byte signature, a "trusted comment:" line, and the base64 of the global signature over
// the signature bytes followed by the trusted comment. Both signatures must verify under the key.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace plugins_net::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Plain base64 (with padding); nullopt-like failure for anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The two-line key file text.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The key as configured: base64 of the key file text.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text);
// The four-line signature file text.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// Checks `data` against the signature file text under `key`. The error says why it failed.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view data,
                                        std::string_view signature_text);

}  // namespace plugins_net::minisign
