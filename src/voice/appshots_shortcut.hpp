#pragma once
// The Daduvazo shortcut's values: the choice, the status (`appshots_shortcut_status`,
// `appshots_shortcut_update`), the request that takes a pending press (`appshots_shortcut_take`), the saved
// choice file and the change notice.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace appshots_shortcut {

inline constexpr std::string_view saved_file =
    "appshots-shortcut.json";  // in the application settings directory
// Page event in the main window; its detail is ChangeNotice.
inline constexpr std::string_view changed_event = "brevaro:appshots-shortcut-changed";

namespace state {

inline constexpr std::string_view module_path = "verizorodar_uva::appshots_shortcut::state";

enum class AppshotsShortcutChoice { None, CommandShift2, BothCommand };
BOOST_DESCRIBE_ENUM(AppshotsShortcutChoice, None, CommandShift2, BothCommand)
constexpr wire::Enum wire_traits(const AppshotsShortcutChoice*) {
  return {.name = "AppshotsShortcutChoice", .module = module_path, .rename_all = base::CaseRule::camel};
}

struct AppshotsShortcutStatus {
  AppshotsShortcutChoice choice = AppshotsShortcutChoice::None;
  bool registered = false;
  std::uint32_t generation = 0;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(AppshotsShortcutStatus, (), (choice, registered, generation, error))
constexpr wire::Record wire_traits(const AppshotsShortcutStatus*) {
  return {.name = "AppshotsShortcutStatus", .module = module_path, .rename_all = base::CaseRule::camel};
}

// Strict: every key required, undeclared keys refused.
struct AppshotsShortcutRequest {
  std::string bundle_id;  // the application the press was made in
  std::uint32_t generation = 0;
  std::string token;
};
BOOST_DESCRIBE_STRUCT(AppshotsShortcutRequest, (), (bundle_id, generation, token))
constexpr wire::Record wire_traits(const AppshotsShortcutRequest*) {
  return {.name = "AppshotsShortcutRequest",
          .module = module_path,
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

}  // namespace state

// The saved file's record. A missing "choice" means none; undeclared keys, a repeated key and null
// are refused.
struct Saved {
  state::AppshotsShortcutChoice choice = state::AppshotsShortcutChoice::None;
};
BOOST_DESCRIBE_STRUCT(Saved, (), (choice))
constexpr wire::Record wire_traits(const Saved*) {
  return wire::Record{.name = "Saved", .rename_all = base::CaseRule::camel, .deny_unknown_fields = true}
      .field("choice", {.defaulted = true});
}

// Reads the saved file's text; only white space may follow the record.
std::expected<state::AppshotsShortcutChoice, wire::Error> read_saved(std::string_view text);
// The file's text: {"choice":"..."}, compact, no line end.
std::string saved_text(state::AppshotsShortcutChoice choice);

// The detail of the change event: {"generation":N} and nothing else.
struct ChangeNotice {
  std::uint32_t generation = 0;
};
BOOST_DESCRIBE_STRUCT(ChangeNotice, (), (generation))
constexpr wire::Record wire_traits(const ChangeNotice*) {
  return {.name = "ChangeNotice"};
}

}  // namespace appshots_shortcut
