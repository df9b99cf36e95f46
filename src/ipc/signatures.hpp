#pragma once
// The command signature registry: one record per command (name, asynchronous flag, wire arguments
// with their types, result form, doc text) and one type collection of every named type the records
// and typed events refer to. It is built once at assembly and exported for the front end's typed
// bindings by the metadata tool; nothing reads it while the application runs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/command_list.hpp"
#include "wire/meta.hpp"

namespace ipc {

// A type description.
struct SigType {
  enum class Kind { primitive, nullable, list, map, tuple, reference, generic, any } kind = Kind::tuple;
  wire::Prim primitive = wire::Prim::none;
  std::vector<SigType> inner;  // nullable and list: one; map: key and value; tuple: its elements
  std::string reference;       // reference: the named type's identity; generic: the parameter's name
  std::vector<std::pair<std::string, SigType>> generics;  // reference: bound generic arguments
  bool inline_use = false;  // reference: described in place (only the channel type)

  static SigType unit() { return {}; }
  static SigType from(const wire::meta::FieldType& t);
};

struct ResultForm {
  enum class Kind { none, value, result } kind = Kind::none;
  SigType ok;
  SigType err;
};

struct Record {
  std::string name;
  bool async = false;
  std::vector<std::pair<std::string, SigType>> args;  // declared (snake_case) names
  ResultForm result;
  std::string doc;
  std::optional<std::string> deprecated;
};

// The framework's channel type, a generic named type of our own kept beside the wire collection.
inline constexpr std::string_view kChannelTypeName = "Channel";
inline constexpr std::string_view kChannelTypeModule = "framework::ipc";
inline constexpr std::string_view kChannelGeneric = "TSend";

// The registry's type collection: the wire types (in the wire metadata collection) and the channel
// type, each registered once in first-use order.
class SignatureTypes {
 public:
  template <class T>
  SigType type_of() {
    return SigType::from(collection_.type_of<T>());
  }
  // Registers the message type first, then the channel type (once).
  template <class T>
  SigType channel_of() {
    return channel_ref(type_of<T>());
  }
  SigType channel_ref(SigType message);

  const wire::meta::Collection& collection() const { return collection_; }
  wire::meta::Collection& collection() { return collection_; }
  // Where the channel type stands among the wire types (their count when it was registered).
  std::optional<std::size_t> channel_position() const { return channel_position_; }
  std::size_t size() const { return collection_.size() + (channel_position_ ? 1 : 0); }
  std::string channel_id() const;

 private:
  wire::meta::Collection collection_;
  std::optional<std::size_t> channel_position_;
};

struct EventEntry {
  std::string name;
  SigType payload;
};

struct Registry {
  SignatureTypes types;
  std::vector<Record> commands;
  std::vector<EventEntry> events;
};

std::string export_json(const Registry& registry);
std::string export_typescript(const Registry& registry);

}  // namespace ipc
