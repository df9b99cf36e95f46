// Fuzz target: the body of the account service's desktop credential reply, checked against a fixed
// gateway origin and clock, with and without an expected user name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time.hpp"
#include "gateway/credential.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = lyceo_gateway::account;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const net::Url origin = *net::Url::parse("https://gateway.example.com");
  static const base::ManualClock clock{*base::parse_rfc3339("2026-12-16T00:00:00Z")};
  (void)account::decode_credential(input, origin, std::nullopt, clock);
  (void)account::decode_credential(input, origin, std::string_view("alice_01"), clock);
  return 0;
}
