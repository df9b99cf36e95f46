#pragma once
// Typed-binding metadata: what the front end's generated declarations are made from.
//
// Every description is derived from the same declarations as the codec (the Boost.Describe list and the
// traits block), so the keys and strings that the bindings derive cannot differ from the encoder's. The
// metadata plays no part in encoding or decoding.
//
//   wire::meta::Collection types;
//   auto ref = types.reference<InitStep>();   // registers InitStep and ServerReadyData once each
//   std::string json = wire::meta::export_json(types);
//   std::string ts = wire::meta::export_typescript(types);

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/detail/desc.hpp"
#include "wire/traits.hpp"

namespace wire::meta {

// An attribute entry: a name with a string value, or a bare name.
struct Entry {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The encoding attribute has the path "wire"; a documentation attribute ("doc") holds one line.
struct Attribute {
  std::string path;
  std::vector<Entry> entries;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

inline constexpr std::string_view encoding_path = "wire";
inline constexpr std::string_view doc_path = "doc";

struct Deprecation {
  std::optional<std::string> note;
  friend bool operator==(const Deprecation&, const Deprecation&) = default;
};

struct FieldType {
  enum class Kind { primitive, nullable, reference, list, any } kind = Kind::primitive;
  Prim primitive = Prim::none;
  std::string reference;         // the referred type's identity, "module::Name"
  bool inline_use = false;       // described at its place of use, never as a named type of its own
  std::vector<FieldType> inner;  // one element for nullable and list
};

struct Field {
  std::string name;  // declared spelling ("is_sidecar"); empty for a newtype's unnamed field
  std::optional<Deprecation> deprecation;
  std::string doc;
  std::vector<Attribute> attributes;
  FieldType type;
  bool optional = false;  // stays false: absence is shown by "default" or a nullable type
  bool flatten = false;
};

struct Variant {
  enum class Shape { unit, named, unnamed } shape = Shape::unit;
  std::string name;  // declared spelling ("ServerWaiting")
  std::string doc;
  std::optional<Deprecation> deprecation;
  std::vector<Attribute> attributes;
  std::vector<Field> fields;
};

struct NamedType {
  enum class Shape { record, unit_record, enumeration, newtype } shape = Shape::record;
  std::string name;
  std::string doc;
  std::optional<Deprecation> deprecation;
  std::string module_path;
  std::vector<std::string> generics;
  std::vector<Field> fields;      // record; newtype: its one unnamed field
  std::vector<Variant> variants;  // enumeration
  std::vector<Attribute> attributes;

  std::string id() const { return module_path.empty() ? name : module_path + "::" + name; }
};

class Collection {
 public:
  // Registers T (and every named type it refers to) on first use; returns a reference to it.
  template <class T>
  FieldType reference() {
    return reference(detail::desc_of<T>());
  }
  // The field type of any wire type: a primitive, nullable, list or reference.
  template <class T>
  FieldType type_of() {
    return field_type(detail::desc_of<T>(), Prim::none);
  }

  FieldType reference(const detail::TypeDesc& d);
  FieldType field_type(const detail::TypeDesc& d, Prim binding);

  // A type recognised by its registered name and module (the IPC layer's channel) is marked inline.
  void set_inline_type(std::string name, std::string module_path);

  // Descriptions in registration order.
  std::vector<const NamedType*> types() const;
  const NamedType* find(std::string_view id) const;
  std::size_t size() const { return order_.size(); }

 private:
  NamedType describe(const detail::TypeDesc& d);

  std::map<const detail::TypeDesc*, std::optional<NamedType>> slots_;  // nullopt: a placeholder
  std::vector<const detail::TypeDesc*> order_;
  std::optional<std::pair<std::string, std::string>> inline_type_;
};

std::string export_json(const Collection& c);
std::string export_typescript(const Collection& c);

// The JSON key of a field and the string of a variant, derived from the metadata alone (as the binding
// generator derives them).
std::string wire_key(const NamedType& owner, const Variant* variant, const Field& field);
std::string wire_variant(const NamedType& owner, const Variant& variant);

// The name of a typed event: the kebab-case of its payload type's name.
std::string event_name(std::string_view type_name);

std::string_view case_rule_name(base::CaseRule r);
std::optional<base::CaseRule> case_rule_from_name(std::string_view name);

}  // namespace wire::meta
