#pragma once
// The traits blocks that a type declares next to its Boost.Describe declaration. See wire/wire.hpp for
// the declaration style and an example.
//
// Every traits block is a constexpr value returned by a function `wire_traits(const T*)` declared in the
// type's own namespace (found by argument-dependent lookup). The field and variant options name the
// declared C++ members; a name that matches no member is a compile-time error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace boost::json {
class value;
}

namespace wire {

// How the typed bindings of the front end see a primitive value. The numbering is the bindings'
// primitive code and must not change.
enum class Prim : std::uint8_t {
  i8 = 0,
  i16 = 1,
  i32 = 2,
  i64 = 3,
  i128 = 4,
  isize = 5,
  u8 = 6,
  u16 = 7,
  u32 = 8,
  u64 = 9,
  u128 = 10,
  usize = 11,
  f16 = 12,
  f32 = 13,
  f64 = 14,
  boolean = 15,
  character = 16,
  string = 17,
  none = 255,  // no override: the bindings see the field's own type
};

// Options of one record field, given by its declared (snake_case) name.
struct FieldOpts {
  std::string_view rename{};            // the wire key, when it is not the rename rule's result
  bool defaulted = false;               // may be absent (and left off the array form's tail)
  bool skip_if_none = false;            // an empty optional is left out instead of written as null
  Prim binding = Prim::none;            // declared to the bindings as this primitive (u64 shown as f64)
  std::string_view doc{};               // documentation lines, each with its leading blank, "\n"-joined
  std::string_view deserialize_with{};  // recorded in the metadata only
};

// A record: a described struct written as a JSON object. A struct without members is a unit record,
// written null and read only from null.
struct Record {
  static constexpr std::size_t max_options = 40;

  std::string_view name;      // the wire name used in error texts ("struct ServerReadyData")
  std::string_view module{};  // module path for the typed bindings; empty when the type is not exported
  std::string_view doc{};
  base::CaseRule rename_all = base::CaseRule::none;
  bool deny_unknown_fields = false;  // refuse undeclared keys (otherwise they are read and dropped)
  bool default_all = false;          // every field may be absent: the type-level default
  // An array form that stops short names the position of the first field it lacks that may not be
  // left off, rather than the number of elements it has (they differ when fields that may be left
  // off come before that one).
  bool short_array_names_position = false;

  std::array<std::pair<std::string_view, FieldOpts>, max_options> options{};
  std::size_t option_count = 0;

  constexpr Record field(std::string_view declared, FieldOpts o) const {
    Record r = *this;
    r.options[r.option_count++] = {declared, o};
    return r;
  }
};

struct VariantOpts {
  std::string_view rename{};
  std::string_view doc{};
};

// A unit enumeration: a described enum written as one string per enumerator.
struct Enum {
  static constexpr std::size_t max_options = 40;

  std::string_view name;
  std::string_view module{};
  std::string_view doc{};
  base::CaseRule rename_all = base::CaseRule::none;

  std::array<std::pair<std::string_view, VariantOpts>, max_options> options{};
  std::size_t option_count = 0;

  constexpr Enum variant(std::string_view declared, VariantOpts o) const {
    Enum e = *this;
    e.options[e.option_count++] = {declared, o};
    return e;
  }
};

// A tagged union: a struct deriving from std::variant<A, B, ...>. Each alternative is a described
// struct (no members: a unit variant; members: a variant with keys) or, for the adjacently tagged form
// only, any other wire type, which is the variant's content.
struct Union {
  static constexpr std::size_t max_variants = 40;

  std::string_view name;
  std::string_view module{};
  std::string_view doc{};
  std::string_view tag = "type";
  std::string_view content{};  // non-empty: adjacently tagged (tag and content side by side)
  base::CaseRule rename_all = base::CaseRule::none;         // variant strings
  base::CaseRule rename_all_fields = base::CaseRule::none;  // keys of the variants' fields
  bool deny_unknown_fields = false;                         // for variants with keys

  // Declared names of the alternatives, in the order of the std::variant.
  std::array<VariantOpts, max_variants> variant_opts{};
  std::array<std::string_view, max_variants> variant_names{};
  std::size_t variant_count = 0;

  template <class... Names>
  constexpr Union variants(Names... names) const {
    Union u = *this;
    ((u.variant_names[u.variant_count++] = std::string_view(names)), ...);
    return u;
  }
  constexpr Union variant(std::string_view declared, VariantOpts o) const {
    Union u = *this;
    u.variant_opts[u.variant_count] = o;
    u.variant_names[u.variant_count++] = declared;
    return u;
  }
};

// A kind with its own reader: decoded from the JSON value (on the text path the value is read first,
// so every syntax rule still holds) and encoded to one. The decoder's error text is used as is, with
// the position added on the text path.
template <class T>
struct Custom {
  std::string_view name;
  std::string_view module{};
  std::string_view doc{};
  std::expected<T, std::string> (*decode)(const boost::json::value&) = nullptr;
  void (*encode)(const T&, boost::json::value&) = nullptr;
  // For the typed bindings: a newtype over one primitive, with its recorded attributes.
  Prim binding = Prim::none;
  bool transparent = false;
  std::string_view deserialize_with{};
};

}  // namespace wire
