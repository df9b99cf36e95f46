#include "base/random.hpp"

#include "base/text.hpp"

#include <sys/random.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base {

void random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      std::fputs("fatal: the kernel random number generator failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string uuid_v4() {
  std::array<std::byte, 16> b;
  random_bytes(b);
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out.push_back('-');
    auto v = std::to_integer<unsigned>(b[i]);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
  }
  return out;
}

std::string random_hex(std::size_t size) {
  std::string bytes(size, '\0');
  random_bytes(std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
  std::string out;
  out.reserve(size * 2);
  for (char c : bytes) {
    auto v = static_cast<unsigned char>(c);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
  }
  return out;
}

std::optional<std::string> parse_uuid(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  else if (text.size() == 45 && starts_with_ascii_icase(text, urn))
    text = text.substr(urn.size());
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32)
    return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-')
        return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(c);
    if (v < 0)
      return std::nullopt;
    if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23)
      out.push_back('-');
    out.push_back(kHex[v]);
  }
  return out;
}

}  // namespace base
