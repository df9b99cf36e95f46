// Fuzz target: the texts of the small files the shell keeps and reads back: the computer-use access
// settings, the computer-control state, and the saved voice and appshots shortcut choices. The first
// byte picks the file; the rest is its text. What a reader accepts must encode to text the same reader
// takes back unchanged, since the shell writes back what it read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "computer/computer_control.hpp"
#include "computer/computer_policy.hpp"
#include "targets/fuzz_check.hpp"
#include "voice/appshots_shortcut.hpp"
#include "voice/voice_shortcut.hpp"
#include "wire/wire.hpp"

namespace {

std::string_view stores_fuzz_input;

template <class T>
void stores_round_trip(std::string_view text) {
  auto decoded = wire::from_json<T>(text);
  if (!decoded)
    return;
  const std::string once = wire::to_json(*decoded);
  auto again = wire::from_json<T>(once);
  if (!again)
    fuzz_check::fail("stores", "written text does not read back", stores_fuzz_input,
                     once + " -> " + again.error().message);
  if (wire::to_json(*again) != once)
    fuzz_check::fail("stores", "round trip changed the value", stores_fuzz_input, once);
}

template <class Choice>
void shortcut_choice(std::expected<Choice, wire::Error> (*read)(std::string_view),
                     std::string (*write)(Choice), std::string_view text) {
  auto choice = read(text);
  if (!choice)
    return;
  auto again = read(write(*choice));
  if (!again || *again != *choice)
    fuzz_check::fail("stores", "saved shortcut choice does not read back", stores_fuzz_input, write(*choice));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  stores_fuzz_input = std::string_view(reinterpret_cast<const char*>(data), size);
  const std::string_view text = stores_fuzz_input.substr(1);
  switch (data[0] % 4) {
    case 0:
      stores_round_trip<computer::policy::ComputerPreferences>(text);
      break;
    case 1:
      stores_round_trip<computer::control::ComputerControlStatus>(text);
      break;
    case 2:
      shortcut_choice(&voice_shortcut::read_saved, &voice_shortcut::saved_text, text);
      break;
    default:
      shortcut_choice(&appshots_shortcut::read_saved, &appshots_shortcut::saved_text, text);
      break;
  }
  return 0;
}
