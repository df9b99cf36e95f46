#pragma once
// The voice shortcut's values: the choice, the status (`voice_shortcut_status`, `voice_shortcut_update`),
// the request that takes a pending press (`voice_shortcut_take`), the saved choice file and the
// change notice.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace voice_shortcut {

inline constexpr std::string_view saved_file =
    "voice-shortcut.json";  // in the application settings directory
// Page event in the main window; its detail is ChangeNotice.
inline constexpr std::string_view changed_event = "brevaro:voice-shortcut-changed";

namespace state {

inline constexpr std::string_view module_path = "verizorodar_uva::voice_shortcut::state";

enum class VoiceShortcutChoice { None, CommandShiftSpace, CommandOptionSpace };
BOOST_DESCRIBE_ENUM(VoiceShortcutChoice, None, CommandShiftSpace, CommandOptionSpace)
constexpr wire::Enum wire_traits(const VoiceShortcutChoice*) {
  return {.name = "VoiceShortcutChoice", .module = module_path, .rename_all = base::CaseRule::camel};
}

struct VoiceShortcutStatus {
  VoiceShortcutChoice choice = VoiceShortcutChoice::None;
  bool registered = false;
  std::uint32_t generation = 0;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(VoiceShortcutStatus, (), (choice, registered, generation, error))
constexpr wire::Record wire_traits(const VoiceShortcutStatus*) {
  return {.name = "VoiceShortcutStatus", .module = module_path, .rename_all = base::CaseRule::camel};
}

// Strict: both keys required, undeclared keys refused.
struct VoiceShortcutRequest {
  std::uint32_t generation = 0;
  std::string token;
};
BOOST_DESCRIBE_STRUCT(VoiceShortcutRequest, (), (generation, token))
constexpr wire::Record wire_traits(const VoiceShortcutRequest*) {
  return {.name = "VoiceShortcutRequest",
          .module = module_path,
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

}  // namespace state

// The saved file's record. A missing "choice" means none; undeclared keys, a repeated key and null
// are refused.
struct Saved {
  state::VoiceShortcutChoice choice = state::VoiceShortcutChoice::None;
};
BOOST_DESCRIBE_STRUCT(Saved, (), (choice))
constexpr wire::Record wire_traits(const Saved*) {
  return wire::Record{.name = "Saved", .rename_all = base::CaseRule::camel, .deny_unknown_fields = true}
      .field("choice", {.defaulted = true});
}

// Reads the saved file's text; only white space may follow the record.
std::expected<state::VoiceShortcutChoice, wire::Error> read_saved(std::string_view text);
// The file's text: {"choice":"..."}, compact, no line end.
std::string saved_text(state::VoiceShortcutChoice choice);

// The detail of the change event: {"generation":N} and nothing else.
struct ChangeNotice {
  std::uint32_t generation = 0;
};
BOOST_DESCRIBE_STRUCT(ChangeNotice, (), (generation))
constexpr wire::Record wire_traits(const ChangeNotice*) {
  return {.name = "ChangeNotice"};
}

}  // namespace voice_shortcut
