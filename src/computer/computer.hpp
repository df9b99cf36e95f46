#pragma once
// The computer-use commands' values: the agent's control action, the appshot request and its result,
// the permission kind and the status, the application list, and the inspection, observation and action
// results that platforms with native input control fill in.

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

// The permission state of a separate helper process, as the status reports it.
struct ComputerHelperPermissions {
  bool accessibility = false;
  bool screen_recording = false;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(ComputerHelperPermissions, (), (accessibility, screen_recording, error))
constexpr wire::Record wire_traits(const ComputerHelperPermissions*) {
  return {.name = "ComputerHelperPermissions",
          .module = "verizorodar_uva::computer",
          .rename_all = base::CaseRule::camel};
}

// The state of the interactive desktop session; captures, history and control need "active".
enum class ComputerDesktopSession { Active, Locked, Unavailable };
BOOST_DESCRIBE_ENUM(ComputerDesktopSession, Active, Locked, Unavailable)
constexpr wire::Enum wire_traits(const ComputerDesktopSession*) {
  return {.name = "ComputerDesktopSession",
          .module = "verizorodar_uva::computer",
          .rename_all = base::CaseRule::camel};
}

// The result of `computer_status`, `computer_refresh_permissions` and `computer_request_permission`.
// Only "controlSupported" is left out when it has no value; every other optional key is written null.
struct ComputerStatus {
  bool supported = false;
  std::optional<bool> control_supported;
  bool screen_recording = false;
  bool accessibility = false;
  std::uint32_t consent_revision = 0;
  ComputerDesktopSession desktop_session = ComputerDesktopSession::Unavailable;
  std::optional<bool> main_accessibility;
  std::optional<bool> main_screen_recording;
  std::optional<ComputerHelperPermissions> helper;
};
BOOST_DESCRIBE_STRUCT(ComputerStatus, (),
                      (supported, control_supported, screen_recording, accessibility, consent_revision,
                       desktop_session, main_accessibility, main_screen_recording, helper))
constexpr wire::Record wire_traits(const ComputerStatus*) {
  return wire::Record{
      .name = "ComputerStatus", .module = "verizorodar_uva::computer", .rename_all = base::CaseRule::camel}
      .field("control_supported",
             {.defaulted = true,
              .skip_if_none = true,
              .doc = " Some platforms provide read-only capture before native input control."});
}

// A rectangle in physical desktop pixels. The keys are the field names (single words); a coordinate
// that is not finite is written null.
struct ComputerBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
BOOST_DESCRIBE_STRUCT(ComputerBounds, (), (x, y, width, height))
constexpr wire::Record wire_traits(const ComputerBounds*) {
  return {.name = "ComputerBounds", .module = "verizorodar_uva::computer"};
}

// One user-interface element of an inspected application; `id` numbers it within its inspection, and
// a control action names it by the inspection's "snapshotId" and this id.
struct ComputerElement {
  std::vector<std::string> actions;
  bool editable = false;
  std::uint32_t id = 0;
  std::string role;
  std::optional<std::string> title;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<ComputerBounds> bounds;
};
BOOST_DESCRIBE_STRUCT(ComputerElement, (), (actions, editable, id, role, title, value, description, bounds))
constexpr wire::Record wire_traits(const ComputerElement*) {
  return {.name = "ComputerElement", .module = "verizorodar_uva::computer"};
}

// The result of `computer_inspect`, and part of an observation and of an action result.
struct ComputerInspection {
  std::string snapshot_id;
  ComputerApplication application;
  std::vector<ComputerElement> elements;
  std::string text;
  bool truncated = false;
  ComputerBounds bounds;
};
BOOST_DESCRIBE_STRUCT(ComputerInspection, (), (snapshot_id, application, elements, text, truncated, bounds))
constexpr wire::Record wire_traits(const ComputerInspection*) {
  return {.name = "ComputerInspection",
          .module = "verizorodar_uva::computer",
          .rename_all = base::CaseRule::camel};
}

// The result of `computer_snapshot`: "image" is a PNG data URL, "capturedAt" RFC 3339 in UTC; "text"
// and "textError" are written null when they have no value, never left out.
struct ComputerSnapshot {
  ComputerApplication application;
  std::string captured_at;
  std::string image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ComputerBounds bounds;
  std::optional<std::string> text;
  std::optional<std::string> text_error;
  bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(ComputerSnapshot, (),
                      (application, captured_at, image, width, height, bounds, text, text_error, truncated))
constexpr wire::Record wire_traits(const ComputerSnapshot*) {
  return {
      .name = "ComputerSnapshot", .module = "verizorodar_uva::computer", .rename_all = base::CaseRule::camel};
}

// The result of `computer_act`.
struct ComputerActionResult {
  ComputerApplication application;
  std::string status;
  std::optional<ComputerInspection> inspection;
  std::optional<std::string> inspection_error;
};
BOOST_DESCRIBE_STRUCT(ComputerActionResult, (), (application, status, inspection, inspection_error))
constexpr wire::Record wire_traits(const ComputerActionResult*) {
  return wire::Record{.name = "ComputerActionResult",
                      .module = "verizorodar_uva::computer",
                      .rename_all = base::CaseRule::camel}
      .field("status",
             {.doc = " \"posted\" means the OS accepted input delivery, not that the app completed a task."});
}

// The result of `computer_observe`.
struct ComputerObservation {
  bool changed = false;
  std::vector<std::string> notifications;
  ComputerInspection inspection;
};
BOOST_DESCRIBE_STRUCT(ComputerObservation, (), (changed, notifications, inspection))
constexpr wire::Record wire_traits(const ComputerObservation*) {
  return {.name = "ComputerObservation",
          .module = "verizorodar_uva::computer",
          .rename_all = base::CaseRule::camel};
}

}  // namespace computer
