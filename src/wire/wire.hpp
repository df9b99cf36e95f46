#pragma once
// The JSON form of every value that crosses a boundary of the shell.
//
// Declaring a type: a plain struct (or enum) with a Boost.Describe declaration, and a constexpr traits
// block `wire_traits(const T*)` in the same namespace. Nothing else: the codec, the error texts and the
// typed-binding metadata all come from these two declarations.
//
//   namespace computer::policy {
//   struct ComputerPreferences {
//     bool control_enabled = false;                  // member initialisers are the defaults
//     std::vector<std::string> allowed_apps;
//     std::uint32_t consent_revision = 0;
//     std::optional<std::string> note;                // "T or null": absent or null is none
//   };
//   BOOST_DESCRIBE_STRUCT(ComputerPreferences, (), (control_enabled, allowed_apps, consent_revision, note))
//   constexpr wire::Record wire_traits(const ComputerPreferences*) {
//     return wire::Record{.name = "ComputerPreferences",
//                         .module = "verizorodar_uva::computer::policy",  // exported to the bindings
//                         .rename_all = base::CaseRule::camel,           // keys: "controlEnabled", ...
//                         .deny_unknown_fields = true}
//         .field("allowed_apps", {.defaulted = true})                     // may be absent: []
//         .field("note", {.rename = "noteText", .skip_if_none = true});   // left out when none
//   }
//
//   enum class WslPathMode { Windows, Linux };
//   BOOST_DESCRIBE_ENUM(WslPathMode, Windows, Linux)
//   constexpr wire::Enum wire_traits(const WslPathMode*) {
//     return {.name = "WslPathMode", .module = "verizorodar_uva", .rename_all = base::CaseRule::snake};
//   }
//
//   // Unions derive from std::variant; each alternative is a described struct (no members: a unit
//   // variant) or, when adjacently tagged (.content set), any wire type as the variant's content.
//   struct ServerWaiting {};
//   BOOST_DESCRIBE_STRUCT(ServerWaiting, (), ())
//   struct ServerConnecting { ServerReadyData connection; };
//   BOOST_DESCRIBE_STRUCT(ServerConnecting, (), (connection))
//   struct InitStep : std::variant<ServerWaiting, ServerConnecting> { using variant::variant; };
//   constexpr wire::Union wire_traits(const InitStep*) {
//     return wire::Union{.name = "InitStep", .module = "verizorodar_uva", .tag = "phase",
//                        .rename_all = base::CaseRule::snake}
//         .variants("ServerWaiting", "ServerConnecting");
//   }
//   // Options for a variant's fields go in `constexpr wire::Record wire_fields(const ServerConnecting*)`.
//
//   // A kind with its own decoder (a bounded counter, say): wire::Custom<T>{.name, .decode, .encode}.
//
// Built-in kinds: bool, the integer types (full width, range-checked), double and float, std::string,
// std::optional<T> ("T or null"), std::vector<T>, std::array<std::uint8_t, 16> (a 16-byte identifier),
// boost::json::value (any JSON value).
//
// Using a type:
//   std::string text = wire::to_json(prefs);                           // compact, declaration order;
//                                                                      //   throws wire::EncodeError for
//                                                                      //   an enum value outside its list
//   auto prefs = wire::from_json<ComputerPreferences>(text);           // text: duplicates refused,
//                                                                      //   errors " at line L column C"
//   auto prefs = wire::from_value<ComputerPreferences>(arg);           // parsed value: sorted keys
//   boost::json::value v = wire::to_value(prefs);                     // needs <boost/json/value.hpp>
//   std::string report = wire::to_pretty_sorted_json(prefs);          // indented, keys sorted

#include <expected>
#include <string>
#include <string_view>

#include "wire/detail/desc.hpp"
#include "wire/error.hpp"
#include "wire/json.hpp"
#include "wire/traits.hpp"

namespace wire {

namespace detail {
void encode(std::string& out, const TypeDesc& d, const void* p);
std::string encode_to_string(const TypeDesc& d, const void* p);
void encode_value(const TypeDesc& d, const void* p, boost::json::value& out);
std::string encode_pretty_sorted(const TypeDesc& d, const void* p);
// Decode into a default-constructed object; false with `err` set on failure.
bool decode_text(const TypeDesc& d, void* out, std::string_view text, Error& err);
bool decode_value(const TypeDesc& d, void* out, const boost::json::value& v, Error& err);
}  // namespace detail

template <class T>
std::string to_json(const T& v) {
  return detail::encode_to_string(detail::desc_of<T>(), &v);
}

template <class T>
void append_json(std::string& out, const T& v) {
  detail::encode(out, detail::desc_of<T>(), &v);
}

template <class T>
std::string to_pretty_sorted_json(const T& v) {
  return detail::encode_pretty_sorted(detail::desc_of<T>(), &v);
}

template <class T, class Value = boost::json::value>
Value to_value(const T& v) {
  Value out;
  detail::encode_value(detail::desc_of<T>(), &v, out);
  return out;
}

template <class T>
std::expected<T, Error> from_json(std::string_view text) {
  std::expected<T, Error> out{std::in_place};
  Error err;
  if (!detail::decode_text(detail::desc_of<T>(), &*out, text, err))
    return std::unexpected(std::move(err));
  return out;
}

template <class T>
std::expected<T, Error> from_value(const boost::json::value& v) {
  std::expected<T, Error> out{std::in_place};
  Error err;
  if (!detail::decode_value(detail::desc_of<T>(), &*out, v, err))
    return std::unexpected(std::move(err));
  return out;
}

}  // namespace wire
