#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), for Basic credentials and the texts that carry
// bytes. Callers that encode a secret wipe the result themselves when they are done with it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);
// The strict reverse: the standard alphabet only (no white space), "=" padding to a multiple of four
// exactly as an encoder writes it, and no bits set after the last byte. Nothing otherwise; an empty
// text is no bytes.
std::optional<std::string> base64_decode(std::string_view text);

// The reverse of base64_encode, strictly: a length that is a multiple of 4, only the alphabet, "="
// only as the one or two last characters, and the unused bits of the last character zero (the one
// canonical text of the bytes). Nothing for anything else (white space included).
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" in place of "+" and "/") without padding, for tokens that travel
// in headers, URLs and file names.
std::string base64url_encode(std::span<const unsigned char> bytes);
// The reverse: nothing for a character outside that alphabet ("=" included) or a length no encoding
// has.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace base
