// Fuzz target: the typed decoders of every IPC command's arguments. The first byte picks the command
// (modulo the command count); the rest is parsed as the dispatcher parses a call's arguments (repeated
// keys: the last wins) and decoded as each decoded parameter type of that command in turn, as the
// binding decodes the argument's member. Whatever decodes must encode, and that text must decode to a
// value that encodes the same.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "account/commands.hpp"
#include "browser_panel/commands.hpp"
#include "companion/commands.hpp"
#include "computer/commands.hpp"
#include "desktop/commands.hpp"
#include "history/commands.hpp"
#include "lyceo/commands.hpp"
#include "recovery/commands.hpp"
#include "server/commands.hpp"
#include "shell/commands.hpp"
#include "targets/fuzz_check.hpp"
#include "voice/commands.hpp"
#include "wire/json.hpp"
#include "wire/wire.hpp"

namespace {

std::string_view fuzz_input;

template <class P>
void decode_argument(const boost::json::value& value) {
  if constexpr (!ipc::is_injected_v<P> && !ipc::is_channel<P>::value && !std::is_same_v<P, ipc::Bytes>) {
    auto decoded = wire::from_value<P>(value);
    if (!decoded)
      return;
    const std::string once = wire::to_json(*decoded);
    auto again = wire::from_json<P>(once);
    if (!again)
      fuzz_check::fail("ipc_args", "encoder output does not decode", fuzz_input,
                       once + " -> " + again.error().message);
    const std::string twice = wire::to_json(*again);
    if (once != twice)
      fuzz_check::fail("ipc_args", "round trip changed the value", fuzz_input, once + " vs " + twice);
  }
}

template <class Params, std::size_t... J>
void decode_arguments(const boost::json::value& value, std::index_sequence<J...>) {
  (decode_argument<std::tuple_element_t<J, Params>>(value), ...);
}

template <std::size_t I>
void decode_command(const boost::json::value& value) {
  constexpr ipc::Cmd c = static_cast<ipc::Cmd>(I);
  if constexpr (ipc::is_declared_v<c>)
    decode_arguments<typename ipc::Decl<c>::Params>(value, std::make_index_sequence<ipc::Decl<c>::arity>{});
}

// Plain function templates in a table: clang 16 crashes on the nested generic lambdas over 145 commands.
using DecodeFn = void (*)(const boost::json::value&);
template <std::size_t... I>
constexpr std::array<DecodeFn, sizeof...(I)> decode_table(std::index_sequence<I...>) {
  return {&decode_command<I>...};
}
constexpr auto kDecoders = decode_table(std::make_index_sequence<ipc::kCommandCount>{});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  fuzz_input = std::string_view(reinterpret_cast<const char*>(data), size);
  auto value = wire::parse(fuzz_input.substr(1), {.duplicates = wire::Duplicates::last_wins});
  if (!value)
    return 0;
  kDecoders[data[0] % ipc::kCommandCount](*value);
  return 0;
}
