#pragma once
// Run-time descriptions of wire types, built once per type from its Boost.Describe declaration and its
// traits block. The reader, the writers and the metadata work from these descriptions alone (in .cpp
// files); the templates below only fill them in, so a type costs little to compile.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/secret.hpp"

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "wire/traits.hpp"

namespace wire::detail {

enum class Kind : std::uint8_t {
  boolean,
  i8,
  i16,
  i32,
  i64,
  u8,
  u16,
  u32,
  u64,
  f32,
  f64,
  string,
  secret,   // base::Secret: a string on the wire, held wiped-on-release in memory
  bytes16,  // std::array<std::uint8_t, 16>: an array of exactly 16 numbers 0..255
  any,      // boost::json::value
  optional,
  list,
  record,
  enumeration,
  union_,
  custom,
};

struct TypeDesc;
using DescFn = const TypeDesc& (*)();

struct FieldDesc {
  std::string declared;  // the C++ member name
  std::string key;       // the wire key
  std::string key_json;  // "\"key\":", ready to append
  DescFn type = nullptr;
  // The same, resolved when the record is described. Safe: describing a type resolves only its own
  // fields, and lists and optionals resolve their element lazily, so no description waits on itself.
  const TypeDesc* t = nullptr;
  void* (*get)(void*) = nullptr;
  const void* (*cget)(const void*) = nullptr;
  FieldOpts opts{};
  bool renamed = false;  // key given explicitly
  std::string doc;
};

enum class VariantShape : std::uint8_t { unit, fields, newtype };

struct VariantDesc {
  std::string declared;
  std::string key;       // the variant string
  std::string key_json;  // "\"key\"", ready to append
  VariantShape shape = VariantShape::unit;
  DescFn type = nullptr;  // the variant's record (unit, fields) or its content type (newtype)
  VariantOpts opts{};
  std::string doc;
};

// Output size of the last encoding, to reserve before the next one. Copies start afresh.
struct SizeHint {
  mutable std::atomic<std::size_t> bytes{0};
  SizeHint() = default;
  SizeHint(const SizeHint&) {}
  SizeHint& operator=(const SizeHint&) { return *this; }
};

struct TypeDesc {
  Kind kind{};
  SizeHint hint;
  // Named types.
  std::string name;
  std::string module;
  std::string doc;

  // optional, list.
  DescFn elem = nullptr;
  bool (*has)(const void*) = nullptr;
  const void* (*value)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
  void (*reset)(void*) = nullptr;
  std::size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, std::size_t) = nullptr;
  void* (*push)(void*) = nullptr;

  // record (also the record of a union's variant).
  std::vector<FieldDesc> fields;
  std::vector<std::string> keys;  // wire keys in declaration order, for error texts
  bool deny_unknown = false;
  bool default_all = false;
  bool short_array_names_position = false;
  bool is_variant = false;  // a union's variant record
  base::CaseRule rename_all = base::CaseRule::none;
  std::string expected;      // "struct T", "struct variant U::V", "unit struct T"
  std::string expected_len;  // "struct T with N elements"

  // enumeration.
  std::vector<std::string> names;  // wire strings
  std::vector<std::string> names_json;
  std::vector<std::string> declared;
  std::vector<VariantOpts> variant_opts;
  void (*set_index)(void*, std::size_t) = nullptr;
  std::size_t (*get_index)(const void*) = nullptr;  // npos for a value outside the enumerators

  // union.
  std::string tag, content;
  std::string tag_json, content_json;
  base::CaseRule rename_all_fields = base::CaseRule::none;
  std::vector<VariantDesc> variants;
  std::size_t (*index)(const void*) = nullptr;
  const void* (*alt)(const void*) = nullptr;
  void* (*emplace_alt)(void*, std::size_t) = nullptr;

  // custom.
  bool (*decode_custom)(const boost::json::value&, void*, std::string&) = nullptr;
  void (*encode_custom)(const void*, boost::json::value&) = nullptr;
  Prim binding = Prim::none;
  bool transparent = false;
  std::string deserialize_with;
};

// Built-in descriptions (bool, the integers, floats, string, any value, 16 bytes).
const TypeDesc& builtin(Kind k);

// Completion steps that run once per type, outside the templates.
void finish_record(TypeDesc& d, const Record& traits);
// `fields`: the options of the variant's fields (its `wire_fields` block), or null.
void finish_variant_record(TypeDesc& d, const Union& u, std::size_t index, const Record* fields);
void finish_enum(TypeDesc& d, const Enum& traits);
void finish_union(TypeDesc& d, const Union& traits);
void finish_custom(TypeDesc& d);

// --- classification ------------------------------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasTraits = requires {
  wire_traits(static_cast<const T*>(nullptr));
};

template <class T>
using traits_t = decltype(wire_traits(static_cast<const T*>(nullptr)));

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
using members_t = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
struct variant_base;
template <class... A>
struct variant_base<std::variant<A...>> {
  using type = std::variant<A...>;
};
template <class... A>
auto as_variant(const std::variant<A...>*) -> std::variant<A...>;

template <class T>
const TypeDesc& desc_of();

// Every option must name a declared member; checked while compiling.
template <class T, class Opts>
consteval bool options_name_members(const Opts& tr) {
  for (std::size_t i = 0; i < tr.option_count; ++i) {
    bool found = false;
    boost::mp11::mp_for_each<members_t<T>>([&](auto D) {
      if (std::string_view(D.name) == tr.options[i].first)
        found = true;
    });
    if (!found)
      return false;
  }
  return true;
}

template <class T, class Opts>
consteval bool options_name_enumerators(const Opts& tr) {
  for (std::size_t i = 0; i < tr.option_count; ++i) {
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
      if (std::string_view(D.name) == tr.options[i].first)
        found = true;
    });
    if (!found)
      return false;
  }
  return true;
}

template <class T>
void add_fields(TypeDesc& d) {
  boost::mp11::mp_for_each<members_t<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    static_assert(!std::is_same_v<M, std::vector<bool>>, "use std::vector<std::uint8_t> or a wrapper");
    FieldDesc f;
    f.declared = D.name;
    f.type = &desc_of<M>;
    f.t = &desc_of<M>();
    f.get = +[](void* o) -> void* { return &(static_cast<T*>(o)->*decltype(D)::pointer); };
    f.cget = +[](const void* o) -> const void* { return &(static_cast<const T*>(o)->*decltype(D)::pointer); };
    d.fields.push_back(std::move(f));
  });
}

template <class T>
const TypeDesc& record_desc() {
  static const TypeDesc d = [] {
    constexpr Record tr = wire_traits(static_cast<const T*>(nullptr));
    static_assert(options_name_members<T>(tr), "a field option names no member of the struct");
    TypeDesc d;
    d.kind = Kind::record;
    add_fields<T>(d);
    finish_record(d, tr);
    return d;
  }();
  return d;
}

template <class U, std::size_t I>
const TypeDesc& variant_record_desc() {
  static const TypeDesc d = [] {
    constexpr Union tr = wire_traits(static_cast<const U*>(nullptr));
    using V = decltype(as_variant(static_cast<const U*>(nullptr)));
    using A = std::variant_alternative_t<I, V>;
    TypeDesc d;
    d.kind = Kind::record;
    add_fields<A>(d);
    if constexpr (requires { wire_fields(static_cast<const A*>(nullptr)); }) {
      constexpr Record fo = wire_fields(static_cast<const A*>(nullptr));
      static_assert(options_name_members<A>(fo), "a field option names no member of the struct");
      finish_variant_record(d, tr, I, &fo);
    } else {
      finish_variant_record(d, tr, I, nullptr);
    }
    return d;
  }();
  return d;
}

template <class T>
const TypeDesc& enum_desc() {
  static const TypeDesc d = [] {
    constexpr Enum tr = wire_traits(static_cast<const T*>(nullptr));
    static_assert(options_name_enumerators<T>(tr), "a variant option names no enumerator");
    TypeDesc d;
    d.kind = Kind::enumeration;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
        [&](auto D) { d.declared.emplace_back(D.name); });
    d.set_index = +[](void* p, std::size_t i) {
      static constexpr auto values = [] {
        std::array<T, boost::mp11::mp_size<boost::describe::describe_enumerators<T>>::value> v{};
        std::size_t n = 0;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) { v[n++] = D.value; });
        return v;
      }();
      *static_cast<T*>(p) = values[i];
    };
    d.get_index = +[](const void* p) -> std::size_t {
      std::size_t i = 0, found = static_cast<std::size_t>(-1);
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
        if (found == static_cast<std::size_t>(-1) && *static_cast<const T*>(p) == D.value)
          found = i;
        ++i;
      });
      return found;
    };
    finish_enum(d, tr);
    return d;
  }();
  return d;
}

template <class U>
const TypeDesc& union_desc() {
  static const TypeDesc d = [] {
    constexpr Union tr = wire_traits(static_cast<const U*>(nullptr));
    using V = decltype(as_variant(static_cast<const U*>(nullptr)));
    constexpr std::size_t n = std::variant_size_v<V>;
    static_assert(tr.variant_count == n, "list one variant name per alternative, in order");
    TypeDesc d;
    d.kind = Kind::union_;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            using A = std::variant_alternative_t<I, V>;
            VariantDesc v;
            if constexpr (Described<A> && !HasTraits<A>) {
              v.shape =
                  boost::mp11::mp_empty<members_t<A>>::value ? VariantShape::unit : VariantShape::fields;
              v.type = &variant_record_desc<U, I>;
            } else {
              static_assert(sizeof(A) != 0 && !tr.content.empty(),  // dependent: checked per alternative
                            "only adjacently tagged unions have content variants");
              v.shape = VariantShape::newtype;
              v.type = &desc_of<A>;
            }
            d.variants.push_back(std::move(v));
          }(),
          ...);
    }
    (std::make_index_sequence<n>{});
    d.index = +[](const void* p) -> std::size_t {
      return static_cast<const V*>(static_cast<const U*>(p))->index();
    };
    d.alt = +[](const void* p) -> const void* {
      return std::visit([](const auto& a) -> const void* { return &a; },
                        *static_cast<const V*>(static_cast<const U*>(p)));
    };
    d.emplace_alt = +[](void* p, std::size_t i) -> void* {
      V& v = *static_cast<V*>(static_cast<U*>(p));
      void* out = nullptr;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (out = &v.template emplace<I>(), 0) : 0), ...);
      }
      (std::make_index_sequence<n>{});
      return out;
    };
    finish_union(d, tr);
    return d;
  }();
  return d;
}

template <class T>
const TypeDesc& custom_desc() {
  static const TypeDesc d = [] {
    constexpr Custom<T> tr = wire_traits(static_cast<const T*>(nullptr));
    TypeDesc d;
    d.kind = Kind::custom;
    d.name = tr.name;
    d.module = tr.module;
    d.doc = tr.doc;
    d.binding = tr.binding;
    d.transparent = tr.transparent;
    d.deserialize_with = tr.deserialize_with;
    // The pointers are checked at run time: comparing a function's address in a constant expression is
    // refused by some builds (sanitizers).
    if (tr.decode != nullptr) {
      d.decode_custom = +[](const boost::json::value& v, void* out, std::string& err) {
        constexpr Custom<T> t = wire_traits(static_cast<const T*>(nullptr));
        auto r = t.decode(v);
        if (!r) {
          err = std::move(r.error());
          return false;
        }
        *static_cast<T*>(out) = std::move(*r);
        return true;
      };
    }
    if (tr.encode != nullptr) {
      d.encode_custom = +[](const void* p, boost::json::value& out) {
        constexpr Custom<T> t = wire_traits(static_cast<const T*>(nullptr));
        t.encode(*static_cast<const T*>(p), out);
      };
    }
    finish_custom(d);
    return d;
  }();
  return d;
}

template <class T>
const TypeDesc& optional_desc() {
  using E = typename T::value_type;
  static const TypeDesc d = [] {
    TypeDesc d;
    d.kind = Kind::optional;
    d.elem = &desc_of<E>;
    d.has = +[](const void* p) { return static_cast<const T*>(p)->has_value(); };
    d.value = +[](const void* p) -> const void* { return &**static_cast<const T*>(p); };
    d.emplace = +[](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    d.reset = +[](void* p) { static_cast<T*>(p)->reset(); };
    return d;
  }();
  return d;
}

template <class T>
const TypeDesc& list_desc() {
  using E = typename T::value_type;
  static const TypeDesc d = [] {
    TypeDesc d;
    d.kind = Kind::list;
    d.elem = &desc_of<E>;
    d.size = +[](const void* p) { return static_cast<const T*>(p)->size(); };
    d.at = +[](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    d.push = +[](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    d.reset = +[](void* p) { static_cast<T*>(p)->clear(); };
    return d;
  }();
  return d;
}

template <class T>
inline constexpr bool always_false = false;

template <class T>
const TypeDesc& desc_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return builtin(Kind::boolean);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                       !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                       !std::is_same_v<T, char32_t>) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1)
      return builtin(s ? Kind::i8 : Kind::u8);
    else if constexpr (sizeof(T) == 2)
      return builtin(s ? Kind::i16 : Kind::u16);
    else if constexpr (sizeof(T) == 4)
      return builtin(s ? Kind::i32 : Kind::u32);
    else
      return builtin(s ? Kind::i64 : Kind::u64);
  } else if constexpr (std::is_same_v<T, double>) {
    return builtin(Kind::f64);
  } else if constexpr (std::is_same_v<T, float>) {
    return builtin(Kind::f32);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return builtin(Kind::string);
  } else if constexpr (std::is_same_v<T, base::Secret>) {
    return builtin(Kind::secret);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return builtin(Kind::any);
  } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 16>>) {
    return builtin(Kind::bytes16);
  } else if constexpr (is_optional<T>::value) {
    return optional_desc<T>();
  } else if constexpr (is_vector<T>::value) {
    return list_desc<T>();
  } else if constexpr (HasTraits<T>) {
    using Tr = traits_t<T>;
    if constexpr (std::is_same_v<Tr, Record>) {
      static_assert(Described<T>, "a record needs BOOST_DESCRIBE_STRUCT");
      return record_desc<T>();
    } else if constexpr (std::is_same_v<Tr, Enum>) {
      static_assert(boost::describe::has_describe_enumerators<T>::value, "an enum needs BOOST_DESCRIBE_ENUM");
      return enum_desc<T>();
    } else if constexpr (std::is_same_v<Tr, Union>) {
      return union_desc<T>();
    } else if constexpr (std::is_same_v<Tr, Custom<T>>) {
      return custom_desc<T>();
    } else {
      static_assert(always_false<T>, "wire_traits must return wire::Record, Enum, Union or Custom<T>");
    }
  } else {
    static_assert(always_false<T>, "this type has no wire declaration: declare wire_traits(const T*)");
  }
}

}  // namespace wire::detail
