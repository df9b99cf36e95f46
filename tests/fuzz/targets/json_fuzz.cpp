// Fuzz target: arbitrary bytes to the text decoder of representative types and to the untyped reader;
// whatever decodes must encode, decode again and encode to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/fixtures.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "wire fuzz: %s\ninput: %.*s\ndetail: %s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

template <class T>
void round_trip(std::string_view input) {
  auto decoded = wire::from_json<T>(input);
  if (!decoded) {
    const auto& e = decoded.error();
    if (e.message.find(" at line ") == std::string::npos || e.line == 0)
      fail("error without position", input, e.message);
    return;
  }
  const std::string once = wire::to_json(*decoded);
  auto again = wire::from_json<T>(once);
  if (!again)
    fail("encoder output does not decode", input, once + " -> " + again.error().message);
  const std::string twice = wire::to_json(*again);
  if (once != twice)
    fail("round trip changed the value", input, once + " vs " + twice);
  // The value path agrees with the text path on text without repeated keys.
  auto value = wire::parse(once);
  if (!value)
    fail("encoder output is not valid JSON", input, once);
  auto from_value = wire::from_value<T>(*value);
  if (!from_value)
    fail("value path refuses the encoder's output", input, once + " -> " + from_value.error().message);
  if (wire::to_json(*from_value) != once)
    fail("value path differs", input, once);
}

void untyped(std::string_view input) {
  auto v = wire::parse(input);
  if (!v)
    return;
  const std::string once = wire::write(*v);
  auto again = wire::parse(once);
  if (!again)
    fail("writer output does not parse", input, once + " -> " + again.error().message);
  if (wire::write(*again) != once)
    fail("untyped round trip changed the value", input, once);
  (void)wire::write_pretty_sorted(*v);
  // Large texts are read into an arena: copies of the input in one array long enough to take that
  // path must read as the input does.
  std::string big = "[";
  do {
    if (big.size() > 1)
      big += ',';
    big.append(input);
  } while (big.size() < 20000);
  big += ']';
  auto all = wire::parse(big, {.max_depth = wire::max_depth + 1});
  if (!all)
    fail("copies of a valid value do not parse", input, all.error().message);
  for (const auto& e : all->as_array())
    if (e != *v)
      fail("a large text reads differently", input, wire::write(e) + " vs " + once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  untyped(input);
  round_trip<fixtures::ServerReadyData>(input);
  round_trip<fixtures::ComputerAction>(input);
  round_trip<fixtures::SqliteMigrationProgress>(input);
  round_trip<fixtures::ComputerPreferences>(input);
  round_trip<fixtures::ComputerMenuUpdate>(input);
  round_trip<fixtures::EvalPayload>(input);
  round_trip<fixtures::WslPathMode>(input);
  round_trip<fixtures::TreeNode>(input);
  return 0;
}
