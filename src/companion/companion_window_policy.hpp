#pragma once
// The companion (pet) window's values: the voice state it mirrors, the payload the main window sends
// it (`companion_window_sync`), the snapshot it reads back (`companion_window_read`, the page event
// "brevaro:companion-window-changed") and the requests it makes (`companion_window_action`, handed
// on as "brevaro:companion-window-requested"). Every decoded record refuses undeclared keys; the
// owner validates lengths, counts and the lease after decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace companion_window::policy {

inline constexpr std::string_view module_path = "verizorodar_uva::companion_window::policy";
inline constexpr std::string_view requested_event = "brevaro:companion-window-requested";  // in "main"
inline constexpr std::string_view changed_event = "brevaro:companion-window-changed";      // in the pet

// --- voice -----------------------------------------------------------------------------------------

enum class CompanionVoiceState { Idle, Connecting, Listening, Speaking, Suspended, Error };
BOOST_DESCRIBE_ENUM(CompanionVoiceState, Idle, Connecting, Listening, Speaking, Suspended, Error)
constexpr wire::Enum wire_traits(const CompanionVoiceState*) {
  return {.name = "CompanionVoiceState", .module = module_path, .rename_all = base::CaseRule::lower};
}

enum class CompanionVoiceRole { User, Assistant, Status };
BOOST_DESCRIBE_ENUM(CompanionVoiceRole, User, Assistant, Status)
constexpr wire::Enum wire_traits(const CompanionVoiceRole*) {
  return {.name = "CompanionVoiceRole", .module = module_path, .rename_all = base::CaseRule::lower};
}

enum class CompanionVoiceSubmissionState { Connecting, Sent, Failed };
BOOST_DESCRIBE_ENUM(CompanionVoiceSubmissionState, Connecting, Sent, Failed)
constexpr wire::Enum wire_traits(const CompanionVoiceSubmissionState*) {
  return {
      .name = "CompanionVoiceSubmissionState", .module = module_path, .rename_all = base::CaseRule::lower};
}

struct CompanionVoiceLine {
  std::string id;
  CompanionVoiceRole role = CompanionVoiceRole::User;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(CompanionVoiceLine, (), (id, role, text))
constexpr wire::Record wire_traits(const CompanionVoiceLine*) {
  return {.name = "CompanionVoiceLine", .module = module_path, .deny_unknown_fields = true};
}

struct CompanionVoiceSubmission {
  std::string id;
  CompanionVoiceSubmissionState state = CompanionVoiceSubmissionState::Connecting;
};
BOOST_DESCRIBE_STRUCT(CompanionVoiceSubmission, (), (id, state))
constexpr wire::Record wire_traits(const CompanionVoiceSubmission*) {
  return {.name = "CompanionVoiceSubmission", .module = module_path, .deny_unknown_fields = true};
}

// The voice conversation that the pet mirrors. Everything after "active" may be absent (and left off
// the array form's end); "working" and "submission" are left out when none, the rest written null.
struct CompanionWindowVoice {
  std::string token;  // names the conversation in the pet's voice actions
  std::string label;
  bool active = false;
  std::optional<CompanionVoiceState> state;
  std::optional<bool> muted;
  std::optional<bool> output_muted;
  std::optional<std::vector<CompanionVoiceLine>> transcript;
  std::optional<std::string> attention;
  std::optional<std::uint8_t> working;
  std::optional<bool> screen;
  std::optional<CompanionVoiceSubmission> submission;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowVoice, (),
                      (token, label, active, state, muted, output_muted, transcript, attention, working,
                       screen, submission))
constexpr wire::Record wire_traits(const CompanionWindowVoice*) {
  return wire::Record{.name = "CompanionWindowVoice", .module = module_path, .deny_unknown_fields = true}
      .field("state", {.defaulted = true})
      .field("muted", {.defaulted = true})
      .field("output_muted", {.rename = "outputMuted", .defaulted = true})
      .field("transcript", {.defaulted = true})
      .field("attention", {.defaulted = true})
      .field("working", {.defaulted = true, .skip_if_none = true})
      .field("screen", {.defaulted = true})
      .field("submission", {.defaulted = true, .skip_if_none = true});
}

// --- payload and snapshot --------------------------------------------------------------------------

enum class CompanionWindowTaskState { Attention, Working, Retrying, Idle };
BOOST_DESCRIBE_ENUM(CompanionWindowTaskState, Attention, Working, Retrying, Idle)
constexpr wire::Enum wire_traits(const CompanionWindowTaskState*) {
  return {.name = "CompanionWindowTaskState", .module = module_path, .rename_all = base::CaseRule::lower};
}

struct CompanionWindowTask {
  std::string id;  // as "currentTaskID" and the action "open" name it
  std::string title;
  CompanionWindowTaskState state = CompanionWindowTaskState::Idle;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowTask, (), (id, title, state, label))
constexpr wire::Record wire_traits(const CompanionWindowTask*) {
  return {.name = "CompanionWindowTask",
          .module = module_path,
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

struct CompanionSprite {
  std::uint8_t columns = 0;
  std::uint8_t rows = 0;
  std::uint8_t frames = 0;
  std::uint8_t fps = 0;
};
BOOST_DESCRIBE_STRUCT(CompanionSprite, (), (columns, rows, frames, fps))
constexpr wire::Record wire_traits(const CompanionSprite*) {
  return {.name = "CompanionSprite", .module = module_path, .deny_unknown_fields = true};
}

enum class CompanionContextKind { Project, Session, Tool, Panel };
BOOST_DESCRIBE_ENUM(CompanionContextKind, Project, Session, Tool, Panel)
constexpr wire::Enum wire_traits(const CompanionContextKind*) {
  return {.name = "CompanionContextKind", .module = module_path, .rename_all = base::CaseRule::lower};
}

struct CompanionContext {
  std::string token;  // the action "submit" names chosen entries by it
  CompanionContextKind kind = CompanionContextKind::Project;
  std::string label;
  std::optional<std::string> detail;
};
BOOST_DESCRIBE_STRUCT(CompanionContext, (), (token, kind, label, detail))
constexpr wire::Record wire_traits(const CompanionContext*) {
  return wire::Record{.name = "CompanionContext", .module = module_path, .deny_unknown_fields = true}.field(
      "detail", {.defaulted = true, .skip_if_none = true});
}

// "image" may be absent from the object but not left off the array form; the other optional keys
// may. Only "context" is left out when none. A short array form names the position of the field it
// lacks (["p","n"] lacks "size", at 3).
struct CompanionWindowPayload {
  std::string selected;
  std::string name;
  std::optional<std::string> locale;
  std::uint16_t size = 0;  // logical pixels
  std::optional<std::string> image;
  std::optional<CompanionSprite> sprite;
  std::vector<CompanionWindowTask> tasks;
  std::optional<std::string> current_task_id;
  std::optional<CompanionWindowVoice> voice;
  std::optional<std::vector<CompanionContext>> context;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowPayload, (),
                      (selected, name, locale, size, image, sprite, tasks, current_task_id, voice, context))
constexpr wire::Record wire_traits(const CompanionWindowPayload*) {
  return wire::Record{.name = "CompanionWindowPayload",
                      .module = module_path,
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true,
                      .short_array_names_position = true}
      .field("locale", {.defaulted = true})
      .field("sprite", {.defaulted = true})
      .field("current_task_id", {.rename = "currentTaskID", .defaulted = true})
      .field("voice", {.defaulted = true})
      .field("context", {.defaulted = true, .skip_if_none = true});
}

struct CompanionWindowSnapshot {
  std::string lease;
  std::optional<CompanionWindowPayload> payload;
  bool expanded = false;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowSnapshot, (), (lease, payload, expanded))
constexpr wire::Record wire_traits(const CompanionWindowSnapshot*) {
  return {.name = "CompanionWindowSnapshot", .module = module_path, .rename_all = base::CaseRule::camel};
}

// --- requests and actions --------------------------------------------------------------------------

namespace action {

struct Open {
  std::string task_id;
};
BOOST_DESCRIBE_STRUCT(Open, (), (task_id))
constexpr wire::Record wire_fields(const Open*) {
  return wire::Record{.name = "Open"}.field("task_id", {.rename = "taskID"});
}
struct Voice {
  std::string token;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(Voice, (), (token, active))
struct Mute {
  std::string token;
  bool muted = false;
};
BOOST_DESCRIBE_STRUCT(Mute, (), (token, muted))
struct Output {
  std::string token;
  bool muted = false;
};
BOOST_DESCRIBE_STRUCT(Output, (), (token, muted))
struct Review {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(Review, (), (token))
struct Screen {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(Screen, (), (token))
struct Submit {
  std::string token;
  std::string text;
  std::optional<std::vector<std::string>> context;  // tokens of the chosen context entries
  std::optional<std::string> id;
};
BOOST_DESCRIBE_STRUCT(Submit, (), (token, text, context, id))
constexpr wire::Record wire_fields(const Submit*) {
  return wire::Record{.name = "Submit"}
      .field("context", {.defaulted = true, .skip_if_none = true})
      .field("id", {.defaulted = true, .skip_if_none = true});
}
struct Layout {
  std::uint16_t height = 0;
};
BOOST_DESCRIBE_STRUCT(Layout, (), (height))
struct Paint {
  std::string image;  // the owner accepts a PNG data URL
};
BOOST_DESCRIBE_STRUCT(Paint, (), (image))
struct Hide {};
BOOST_DESCRIBE_STRUCT(Hide, (), ())
struct Drag {};
BOOST_DESCRIBE_STRUCT(Drag, (), ())
struct Expand {
  bool expanded = false;
};
BOOST_DESCRIBE_STRUCT(Expand, (), (expanded))

}  // namespace action

// {"type":"voice","token":"t1","active":true}. Variants with keys refuse undeclared ones; "hide" and
// "drag" ignore them.
struct CompanionWindowAction : std::variant<action::Open, action::Voice, action::Mute, action::Output,
                                            action::Review, action::Screen, action::Submit, action::Layout,
                                            action::Paint, action::Hide, action::Drag, action::Expand> {
  using variant::variant;
};
constexpr wire::Union wire_traits(const CompanionWindowAction*) {
  return wire::Union{.name = "CompanionWindowAction",
                     .module = module_path,
                     .tag = "type",
                     .rename_all = base::CaseRule::lower,
                     .deny_unknown_fields = true}
      .variants("Open", "Voice", "Mute", "Output", "Review", "Screen", "Submit", "Layout", "Paint", "Hide",
                "Drag", "Expand");
}

struct CompanionWindowRequest {
  std::string lease;  // checked by the owner before it acts
  CompanionWindowAction action;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowRequest, (), (lease, action))
constexpr wire::Record wire_traits(const CompanionWindowRequest*) {
  return {.name = "CompanionWindowRequest", .module = module_path, .deny_unknown_fields = true};
}

}  // namespace companion_window::policy
