#pragma once
// The dictation feature's values: the preferences that the front end sends (`dictation_update`), the
// status that the dictation commands return, and the saved records with their audio. Only the
// preferences are decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace dictation {

inline constexpr std::string_view module_path = "verizorodar_uva::dictation";
// Every dictation command's answer on a platform without the dictation service.
inline constexpr std::string_view requires_macos = "Desktop dictation currently requires macOS";

enum class DictationShortcut { None, ControlOptionSpace, CommandShiftD, OptionSpace };
BOOST_DESCRIBE_ENUM(DictationShortcut, None, ControlOptionSpace, CommandShiftD, OptionSpace)
constexpr wire::Enum wire_traits(const DictationShortcut*) {
  return {.name = "DictationShortcut", .module = module_path, .rename_all = base::CaseRule::camel};
}

enum class DictationProcessing { OnDevice, MacosService };
BOOST_DESCRIBE_ENUM(DictationProcessing, OnDevice, MacosService)
constexpr wire::Enum wire_traits(const DictationProcessing*) {
  return {.name = "DictationProcessing", .module = module_path, .rename_all = base::CaseRule::camel};
}

enum class DictationPhase { Idle, Listening, Finishing };
BOOST_DESCRIBE_ENUM(DictationPhase, Idle, Listening, Finishing)
constexpr wire::Enum wire_traits(const DictationPhase*) {
  return {.name = "DictationPhase", .module = module_path, .rename_all = base::CaseRule::camel};
}

// Strict: every key required, undeclared keys refused. The bridge's update request carries the same
// keys as a JSON value (wire::to_value).
struct DictationPreferences {
  DictationShortcut hold = DictationShortcut::None;
  DictationShortcut toggle = DictationShortcut::None;
  DictationProcessing processing = DictationProcessing::OnDevice;
  std::string locale;
  std::vector<std::string> dictionary;
  bool save_recent = false;
};
BOOST_DESCRIBE_STRUCT(DictationPreferences, (), (hold, toggle, processing, locale, dictionary, save_recent))
constexpr wire::Record wire_traits(const DictationPreferences*) {
  return {.name = "DictationPreferences",
          .module = module_path,
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

struct DictationPermissions {
  std::string microphone;
  std::string speech;
  bool accessibility = false;
};
BOOST_DESCRIBE_STRUCT(DictationPermissions, (), (microphone, speech, accessibility))
constexpr wire::Record wire_traits(const DictationPermissions*) {
  return {.name = "DictationPermissions", .module = module_path, .rename_all = base::CaseRule::camel};
}

struct DictationLocale {
  std::string identifier;
  bool available = false;
  bool on_device = false;
};
BOOST_DESCRIBE_STRUCT(DictationLocale, (), (identifier, available, on_device))
constexpr wire::Record wire_traits(const DictationLocale*) {
  return {.name = "DictationLocale", .module = module_path, .rename_all = base::CaseRule::camel};
}

struct DictationRegistered {
  bool hold = false;
  bool toggle = false;
};
BOOST_DESCRIBE_STRUCT(DictationRegistered, (), (hold, toggle))
constexpr wire::Record wire_traits(const DictationRegistered*) {
  return {.name = "DictationRegistered", .module = module_path};
}

struct DictationResult {
  std::string token;
  std::string text;
  bool inserted = false;
  std::optional<std::string> reason;
  std::optional<std::string> record_id;
};
BOOST_DESCRIBE_STRUCT(DictationResult, (), (token, text, inserted, reason, record_id))
constexpr wire::Record wire_traits(const DictationResult*) {
  return wire::Record{.name = "DictationResult", .module = module_path, .rename_all = base::CaseRule::camel}
      .field("record_id", {.rename = "recordID"});
}

// The result of `dictation_status`, `dictation_update`, `dictation_start` and `dictation_activate`;
// all fourteen keys always written.
struct DictationStatus {
  bool supported = false;
  std::optional<std::string> account;
  std::uint32_t generation = 0;
  std::string revision;
  DictationPreferences preferences;
  DictationPermissions permissions;
  DictationLocale locale;
  std::vector<std::string> locales;
  DictationRegistered registered;
  DictationPhase phase = DictationPhase::Idle;
  std::optional<std::string> token;
  std::string text;
  std::optional<DictationResult> result;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(DictationStatus, (),
                      (supported, account, generation, revision, preferences, permissions, locale, locales,
                       registered, phase, token, text, result, error))
constexpr wire::Record wire_traits(const DictationStatus*) {
  return {.name = "DictationStatus", .module = module_path, .rename_all = base::CaseRule::camel};
}

// The audio format of a saved record; always "audio/wav".
enum class DictationMime { Wav };
BOOST_DESCRIBE_ENUM(DictationMime, Wav)
constexpr wire::Enum wire_traits(const DictationMime*) {
  return wire::Enum{.name = "DictationMime", .module = module_path}.variant("Wav", {.rename = "audio/wav"});
}

// One saved dictation: an element of the result of `dictation_records`.
struct DictationRecord {
  std::string id;
  double created = 0;
  std::string text;
  double duration = 0;
  std::uint32_t bytes = 0;
  std::string locale;
  DictationProcessing processing = DictationProcessing::OnDevice;
};
BOOST_DESCRIBE_STRUCT(DictationRecord, (), (id, created, text, duration, bytes, locale, processing))
constexpr wire::Record wire_traits(const DictationRecord*) {
  return {.name = "DictationRecord", .module = module_path, .rename_all = base::CaseRule::camel};
}

// The result of `dictation_audio`: the recorded audio of one saved record, as text.
struct DictationAudio {
  DictationMime mime = DictationMime::Wav;
  std::string data;
};
BOOST_DESCRIBE_STRUCT(DictationAudio, (), (mime, data))
constexpr wire::Record wire_traits(const DictationAudio*) {
  return {.name = "DictationAudio", .module = module_path};
}

}  // namespace dictation
