#pragma once
// The computer-use commands' values: the agent's control action, the appshot request, the permission
// kind and the application list.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace computer {

namespace action {

struct Open {};
BOOST_DESCRIBE_STRUCT(Open, (), ())
struct Activate {};
BOOST_DESCRIBE_STRUCT(Activate, (), ())
// The element of an earlier inspection: its "snapshotId" and its element's "id".
struct Perform {
  std::string snapshot_id;
  std::uint32_t element_id = 0;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(Perform, (), (snapshot_id, element_id, action))
struct SetValue {
  std::string snapshot_id;
  std::uint32_t element_id = 0;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(SetValue, (), (snapshot_id, element_id, value))
struct Click {
  double x = 0;
  double y = 0;
  bool right = false;
};
BOOST_DESCRIBE_STRUCT(Click, (), (x, y, right))
// "durationMs" may be absent or null in the object form; the array form needs it (null allowed).
struct Move {
  double x = 0;
  double y = 0;
  std::optional<std::uint32_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(Move, (), (x, y, duration_ms))
struct Drag {
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  std::optional<std::uint32_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(Drag, (), (from_x, from_y, to_x, to_y, duration_ms))
struct Type {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(Type, (), (text))
struct Key {
  std::string key;
  std::vector<std::string> modifiers;
};
BOOST_DESCRIBE_STRUCT(Key, (), (key, modifiers))
struct Scroll {
  double x = 0;
  double y = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};
BOOST_DESCRIBE_STRUCT(Scroll, (), (x, y, dx, dy))

}  // namespace action

// Argument `action` of `computer_act`: {"type":"click","x":120.5,"y":48,"right":false}. The variants
// with keys refuse undeclared ones; "open" and "activate" ignore them. Decoding checks the form only;
// positions, ranges, key names and text lengths are validated by computer use afterwards.
struct ComputerAction
    : std::variant<action::Open, action::Activate, action::Perform, action::SetValue, action::Click,
                   action::Move, action::Drag, action::Type, action::Key, action::Scroll> {
  using variant::variant;
};
constexpr wire::Union wire_traits(const ComputerAction*) {
  return wire::Union{.name = "ComputerAction",
                     .module = "verizorodar_uva::computer",
                     .tag = "type",
                     .rename_all = base::CaseRule::camel,
                     .rename_all_fields = base::CaseRule::camel,
                     .deny_unknown_fields = true}
      .variants("Open", "Activate", "Perform", "SetValue", "Click", "Move", "Drag", "Type", "Key", "Scroll");
}

// Argument `input` of `computer_snapshot`. Undeclared keys are refused.
struct ComputerSnapshotInput {
  std::string bundle_id;
  bool activate = false;
  bool include_text = false;
};
BOOST_DESCRIBE_STRUCT(ComputerSnapshotInput, (), (bundle_id, activate, include_text))
constexpr wire::Record wire_traits(const ComputerSnapshotInput*) {
  return wire::Record{.name = "ComputerSnapshotInput",
                      .module = "verizorodar_uva::computer",
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true}
      .field("activate",
             {.defaulted = true,
              .doc = " Bringing the explicitly selected app forward is separate from input control."})
      .field("include_text", {.defaulted = true});
}

// Argument `kind` of `computer_request_permission` and `computer_open_permission_settings`.
enum class ComputerPermissionKind { Accessibility, ScreenRecording };
BOOST_DESCRIBE_ENUM(ComputerPermissionKind, Accessibility, ScreenRecording)
constexpr wire::Enum wire_traits(const ComputerPermissionKind*) {
  return {.name = "ComputerPermissionKind",
          .module = "verizorodar_uva::computer",
          .rename_all = base::CaseRule::camel};
}

// One element of the result of `computer_applications`.
struct ComputerApplication {
  std::string bundle_id;
  std::string name;
  bool running = false;
  bool foreground = false;
  std::optional<std::string> icon;
};
BOOST_DESCRIBE_STRUCT(ComputerApplication, (), (bundle_id, name, running, foreground, icon))
constexpr wire::Record wire_traits(const ComputerApplication*) {
  return {.name = "ComputerApplication",
          .module = "verizorodar_uva::computer",
          .rename_all = base::CaseRule::camel};
}

}  // namespace computer
