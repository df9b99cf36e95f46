// The generic codec: reads and writes any described type from its run-time description.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "wire/detail/sink.hpp"
#include "wire/detail/sources.hpp"
#include "wire/wire.hpp"

namespace wire::detail {
namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::u:
      return errors::describe_unsigned(n.u);
    case Number::Type::i:
      return errors::describe_integer(n.i);
    case Number::Type::f:
      return errors::describe_float(n.f);
  }
  return {};
}

// Reads the value in front (so that its description can name it) and refuses it.
template <class S>
bool wrong_type(S& s, Tok t, std::string_view expected) {
  switch (t) {
    case Tok::null:
      if (!s.read_null())
        return false;
      return s.fail(errors::invalid_type("null", expected));
    case Tok::boolean: {
      bool b;
      if (!s.read_bool(b))
        return false;
      return s.fail(errors::invalid_type(b ? "boolean `true`" : "boolean `false`", expected));
    }
    case Tok::number: {
      Number n;
      if (!s.read_number(n))
        return false;
      return s.fail(errors::invalid_type(describe_number(n), expected));
    }
    case Tok::string: {
      std::string_view v;
      if (!s.read_string(v))
        return false;
      return s.fail(errors::invalid_type(errors::describe_string(v), expected));
    }
    case Tok::array:
      return s.fail_here(errors::invalid_type("sequence", expected));
    case Tok::object:
      return s.fail_here(errors::invalid_type("map", expected));
    case Tok::invalid:
      return false;
  }
  return false;
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::i8:
      return "i8";
    case Kind::i16:
      return "i16";
    case Kind::i32:
      return "i32";
    case Kind::i64:
      return "i64";
    case Kind::u8:
      return "u8";
    case Kind::u16:
      return "u16";
    case Kind::u32:
      return "u32";
    case Kind::u64:
      return "u64";
    case Kind::f32:
      return "f32";
    case Kind::f64:
      return "f64";
    default:
      return "";
  }
}

template <class I>
void store(void* out, I v) {
  *static_cast<I*>(out) = v;
}

template <class S>
bool decode_integer(S& s, Kind k, void* out) {
  const Tok t = s.peek();
  if (t != Tok::number)
    return wrong_type(s, t, kind_name(k));
  Number n;
  if (!s.read_number(n))
    return false;
  if (n.type == Number::Type::f)
    return s.fail(errors::invalid_type(describe_number(n), kind_name(k)));
  const bool neg = n.type == Number::Type::i;
  auto out_of_range = [&] { return s.fail(errors::invalid_value(describe_number(n), kind_name(k))); };
  auto fits_signed = [&](std::int64_t lo, std::int64_t hi) {
    if (neg)
      return n.i >= lo;
    return n.u <= static_cast<std::uint64_t>(hi);
  };
  switch (k) {
    case Kind::u8:
      if (neg || n.u > UINT8_MAX)
        return out_of_range();
      store(out, static_cast<std::uint8_t>(n.u));
      return true;
    case Kind::u16:
      if (neg || n.u > UINT16_MAX)
        return out_of_range();
      store(out, static_cast<std::uint16_t>(n.u));
      return true;
    case Kind::u32:
      if (neg || n.u > UINT32_MAX)
        return out_of_range();
      store(out, static_cast<std::uint32_t>(n.u));
      return true;
    case Kind::u64:
      if (neg)
        return out_of_range();
      store(out, static_cast<std::uint64_t>(n.u));
      return true;
    case Kind::i8:
      if (!fits_signed(INT8_MIN, INT8_MAX))
        return out_of_range();
      store(out, static_cast<std::int8_t>(neg ? n.i : static_cast<std::int64_t>(n.u)));
      return true;
    case Kind::i16:
      if (!fits_signed(INT16_MIN, INT16_MAX))
        return out_of_range();
      store(out, static_cast<std::int16_t>(neg ? n.i : static_cast<std::int64_t>(n.u)));
      return true;
    case Kind::i32:
      if (!fits_signed(INT32_MIN, INT32_MAX))
        return out_of_range();
      store(out, static_cast<std::int32_t>(neg ? n.i : static_cast<std::int64_t>(n.u)));
      return true;
    case Kind::i64:
      if (!fits_signed(INT64_MIN, INT64_MAX))
        return out_of_range();
      store(out, static_cast<std::int64_t>(neg ? n.i : static_cast<std::int64_t>(n.u)));
      return true;
    default:
      return false;
  }
}

template <class S>
bool decode(S& s, const TypeDesc& d, void* out);

std::size_t find_field(const TypeDesc& d, std::string_view key) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const std::string& k = d.fields[i].key;
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0)
      return i;
  }
  return npos;
}

std::size_t find_name(const std::vector<std::string>& names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key)
      return i;
  return npos;
}

bool may_be_absent(const TypeDesc& d, const FieldDesc& f) {
  return f.opts.defaulted || d.default_all;
}

// After the elements of an array form: refuses any further element, counting them all.
template <class S>
bool refuse_extra_elements(S& s, bool& first, std::size_t taken) {
  if (!s.next_element(first))
    return !s.failed();
  std::size_t count = taken + 1;
  if (!s.skip())
    return false;
  while (s.next_element(first)) {
    if (!s.skip())
      return false;
    ++count;
  }
  if (s.failed())
    return false;
  return s.fail(errors::invalid_length(count, "fewer elements in array"));
}

// The object form; `skip_key` is a union's tag, which stands beside the variant's keys.
template <class S>
bool decode_record_object(S& s, const TypeDesc& d, void* out, std::string_view skip_key = {}) {
  if (!s.begin_object())
    return false;
  const std::size_t n = d.fields.size();
  std::uint64_t seen_small = 0;
  std::vector<char> seen_large;
  if (n > 64)
    seen_large.assign(n, 0);
  auto seen = [&](std::size_t i) { return n > 64 ? seen_large[i] != 0 : ((seen_small >> i) & 1) != 0; };
  auto mark_seen = [&](std::size_t i) {
    if (n > 64)
      seen_large[i] = 1;
    else
      seen_small |= std::uint64_t{1} << i;
  };
  bool first = true;
  std::string_view key;
  while (s.next_key(first, key)) {
    const std::size_t i = find_field(d, key);
    if (i == npos) {
      if (!skip_key.empty() && key == skip_key) {
        if (!s.skip())
          return false;
        continue;
      }
      if (d.deny_unknown)
        return s.fail(errors::unknown_field(key, d.keys));
      if (!s.skip())
        return false;
      continue;
    }
    if constexpr (S::text) {
      if (seen(i))
        return s.fail(errors::duplicate_field(key));
    }
    mark_seen(i);
    const FieldDesc& f = d.fields[i];
    if (!decode(s, *f.t, f.get(out)))
      return false;
  }
  if (s.failed())
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (seen(i))
      continue;
    const FieldDesc& f = d.fields[i];
    if (may_be_absent(d, f))
      continue;
    const TypeDesc& ft = *f.t;
    if (ft.kind == Kind::optional) {
      ft.reset(f.get(out));
      continue;
    }
    return s.fail(errors::missing_field(f.key));
  }
  return true;
}

// The array form, from the current position of an array already begun. `before` counts the elements
// read before (a union's tag), which the length of an over-long array includes.
template <class S>
bool decode_record_elements(S& s, const TypeDesc& d, void* out, bool& first, std::size_t before = 0) {
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!s.next_element(first)) {
      if (s.failed())
        return false;
      for (std::size_t j = i; j < n; ++j)
        if (!may_be_absent(d, d.fields[j]))
          return s.fail(errors::invalid_length(d.short_array_names_position ? j : i, d.expected_len));
      return true;
    }
    const FieldDesc& f = d.fields[i];
    if (!decode(s, *f.t, f.get(out)))
      return false;
  }
  return refuse_extra_elements(s, first, before + n);
}

template <class S>
bool decode_record(S& s, const TypeDesc& d, void* out) {
  const Tok t = s.peek();
  if (d.fields.empty() && !d.is_variant) {  // unit record: null only
    if (t != Tok::null)
      return wrong_type(s, t, d.expected);
    return s.read_null();
  }
  if (t == Tok::object)
    return decode_record_object(s, d, out);
  if (t == Tok::array) {
    if (!s.begin_array())
      return false;
    bool first = true;
    return decode_record_elements(s, d, out, first);
  }
  return wrong_type(s, t, d.expected);
}

// Number of members of the object in front, without consuming it.
template <class S>
bool count_members(S& s, std::size_t& count) {
  if constexpr (S::text) {
    auto m = s.mark();
    if (!s.begin_object())
      return false;
    bool first = true;
    std::string_view key;
    count = 0;
    while (s.next_key(first, key)) {
      ++count;
      if (!s.skip())
        return false;
    }
    if (s.failed())
      return false;
    s.reset(m);
  } else {
    count = s.current().get_object().size();
  }
  return true;
}

template <class S>
bool decode_enum(S& s, const TypeDesc& d, void* out) {
  const Tok t = s.peek();
  if (t == Tok::string) {
    std::string_view v;
    if (!s.read_string(v))
      return false;
    const std::size_t i = find_name(d.names, v);
    if (i == npos)
      return s.fail(errors::unknown_variant(v, d.names));
    d.set_index(out, i);
    return true;
  }
  if (t == Tok::object) {
    std::size_t count;
    if (!count_members(s, count))
      return false;
    if (count != 1)
      return s.fail_here(errors::invalid_value("map", "map with a single key"));
    if (!s.begin_object())
      return false;
    bool first = true;
    std::string_view key;
    if (!s.next_key(first, key))
      return false;
    const std::size_t i = find_name(d.names, key);
    if (i == npos)
      return s.fail(errors::unknown_variant(key, d.names));
    const Tok vt = s.peek();
    if (vt != Tok::null)
      return wrong_type(s, vt, "unit");
    if (!s.read_null())
      return false;
    std::string_view extra;
    if (s.next_key(first, extra) || s.failed())
      return false;  // counted above: cannot happen
    d.set_index(out, i);
    return true;
  }
  return wrong_type(s, t, "string or map");
}

struct TagScan {
  bool tag_found = false;
  std::size_t variant = npos;
  bool content_found = false;
  bool content_null = false;
  TextSource::Mark content_at{};
  TextSource::Mark end{};
};

// Text path: one pass over the object to find the tag (and the content) wherever they stand.
bool scan_tags(TextSource& s, const TypeDesc& d, TagScan& r) {
  if (!s.begin_object())
    return false;
  bool first = true;
  std::string_view key;
  while (s.next_key(first, key)) {
    if (key == d.tag) {
      if (r.tag_found)
        return s.fail(errors::duplicate_field(d.tag));
      r.tag_found = true;
      const Tok t = s.peek();
      if (t != Tok::string)
        return wrong_type(s, t, "variant identifier");
      std::string_view v;
      if (!s.read_string(v))
        return false;
      r.variant = find_name(d.names, v);
      if (r.variant == npos)
        return s.fail(errors::unknown_variant(v, d.names));
      continue;
    }
    if (!d.content.empty() && key == d.content) {
      if (r.content_found)
        return s.fail(errors::duplicate_field(d.content));
      r.content_found = true;
      const Tok t = s.peek();
      if (t == Tok::invalid)
        return false;
      r.content_null = t == Tok::null;
      r.content_at = s.mark();
    }
    if (!s.skip())
      return false;
  }
  if (s.failed())
    return false;
  r.end = s.mark();
  if (!r.tag_found)
    return s.fail(errors::missing_field(d.tag));
  return true;
}

bool value_tags(ValueSource& s, const TypeDesc& d, TagScan& r, const boost::json::value*& content) {
  const auto& o = s.current().get_object();
  const auto* tag = o.if_contains(boost::json::string_view(d.tag.data(), d.tag.size()));
  if (!tag)
    return s.fail(errors::missing_field(d.tag));
  if (!tag->is_string())
    return s.fail(errors::invalid_type(errors::describe(*tag), "variant identifier"));
  const auto& str = tag->get_string();
  const std::string_view v(str.data(), str.size());
  r.tag_found = true;
  r.variant = find_name(d.names, v);
  if (r.variant == npos)
    return s.fail(errors::unknown_variant(v, d.names));
  if (!d.content.empty()) {
    content = o.if_contains(boost::json::string_view(d.content.data(), d.content.size()));
    r.content_found = content != nullptr;
    r.content_null = content && content->is_null();
  }
  return true;
}

template <class S>
bool decode_union_object(S& s, const TypeDesc& d, void* out) {
  TagScan r;
  const boost::json::value* content = nullptr;
  if constexpr (S::text) {
    auto start = s.mark();
    if (!scan_tags(s, d, r))
      return false;
    const VariantDesc& v = d.variants[r.variant];
    void* alt = d.emplace_alt(out, r.variant);
    if (d.content.empty()) {  // internally tagged
      if (v.shape == VariantShape::unit)
        return true;  // further keys ignored; already read
      s.reset(start);
      return decode_record_object(s, v.type(), alt, d.tag);
    }
    if (v.shape == VariantShape::unit) {
      if (r.content_found && !r.content_null) {
        s.reset(r.content_at);
        return wrong_type(s, s.peek(), "unit");
      }
      return true;
    }
    if (!r.content_found)
      return s.fail(errors::missing_field(d.content));
    s.reset(r.content_at);
    if (!decode(s, v.type(), alt))
      return false;
    s.reset(r.end);
    return true;
  } else {
    if (!value_tags(s, d, r, content))
      return false;
    const VariantDesc& v = d.variants[r.variant];
    void* alt = d.emplace_alt(out, r.variant);
    if (d.content.empty()) {
      if (v.shape == VariantShape::unit)
        return true;
      return decode_record_object(s, v.type(), alt, d.tag);
    }
    if (v.shape == VariantShape::unit) {
      if (r.content_found && !r.content_null)
        return s.fail(errors::invalid_type(errors::describe(*content), "unit"));
      return true;
    }
    if (!r.content_found)
      return s.fail(errors::missing_field(d.content));
    ValueSource inner(*content);
    if (!decode(inner, v.type(), alt))
      return s.fail(inner.message());
    return true;
  }
}

template <class S>
bool decode_union_array(S& s, const TypeDesc& d, void* out) {
  if (!s.begin_array())
    return false;
  bool first = true;
  if (!s.next_element(first)) {
    if (s.failed())
      return false;
    return s.fail(errors::missing_field(d.tag));
  }
  const Tok t = s.peek();
  if (t != Tok::string)
    return wrong_type(s, t, "variant identifier");
  std::string_view tag;
  if (!s.read_string(tag))
    return false;
  const std::size_t i = find_name(d.names, tag);
  if (i == npos)
    return s.fail(errors::unknown_variant(tag, d.names));
  const VariantDesc& v = d.variants[i];
  void* alt = d.emplace_alt(out, i);
  if (v.shape == VariantShape::unit)
    return refuse_extra_elements(s, first, 1);
  if (d.content.empty())
    return decode_record_elements(s, v.type(), alt, first, 1);
  if (!s.next_element(first)) {
    if (s.failed())
      return false;
    return s.fail(errors::invalid_length(1, d.expected));
  }
  if (!decode(s, v.type(), alt))
    return false;
  return refuse_extra_elements(s, first, 2);
}

template <class S>
bool decode_union(S& s, const TypeDesc& d, void* out) {
  const Tok t = s.peek();
  if (t == Tok::object)
    return decode_union_object(s, d, out);
  if (t == Tok::array)
    return decode_union_array(s, d, out);
  return wrong_type(s, t, d.expected);
}

template <class S>
bool decode_bytes16(S& s, void* out) {
  const Tok t = s.peek();
  constexpr std::string_view expected = "an array of length 16";
  if (t != Tok::array)
    return wrong_type(s, t, expected);
  if (!s.begin_array())
    return false;
  auto* bytes = static_cast<std::uint8_t*>(out);
  bool first = true;
  std::size_t n = 0;
  while (s.next_element(first)) {
    if (n == 16) {
      std::size_t count = 17;
      if (!s.skip())
        return false;
      while (s.next_element(first)) {
        if (!s.skip())
          return false;
        ++count;
      }
      if (s.failed())
        return false;
      return s.fail(errors::invalid_length(count, expected));
    }
    if (!decode_integer(s, Kind::u8, bytes + n))
      return false;
    ++n;
  }
  if (s.failed())
    return false;
  if (n != 16)
    return s.fail(errors::invalid_length(n, expected));
  return true;
}

template <class S>
bool decode(S& s, const TypeDesc& d, void* out) {
  switch (d.kind) {
    case Kind::boolean: {
      const Tok t = s.peek();
      if (t != Tok::boolean)
        return wrong_type(s, t, "a boolean");
      return s.read_bool(*static_cast<bool*>(out));
    }
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
      return decode_integer(s, d.kind, out);
    case Kind::f32:
    case Kind::f64: {
      const Tok t = s.peek();
      if (t != Tok::number)
        return wrong_type(s, t, kind_name(d.kind));
      Number n;
      if (!s.read_number(n))
        return false;
      double v = n.negative_zero             ? -0.0
                 : n.type == Number::Type::u ? static_cast<double>(n.u)
                 : n.type == Number::Type::i ? static_cast<double>(n.i)
                                             : n.f;
      if (d.kind == Kind::f64)
        store(out, v);
      else
        store(out, static_cast<float>(v));
      return true;
    }
    case Kind::string: {
      const Tok t = s.peek();
      if (t != Tok::string)
        return wrong_type(s, t, "a string");
      return s.read_string_into(*static_cast<std::string*>(out));
    }
    case Kind::secret: {
      const Tok t = s.peek();
      if (t != Tok::string)
        return wrong_type(s, t, "a string");
      std::string text;
      const bool ok = s.read_string_into(text);
      // The secret takes the text and wipes the buffer it was read into.
      *static_cast<base::Secret*>(out) = base::Secret(std::move(text));
      return ok;
    }
    case Kind::bytes16:
      return decode_bytes16(s, out);
    case Kind::any:
      if (s.peek() == Tok::invalid)
        return false;
      return s.capture(*static_cast<boost::json::value*>(out), Duplicates::last_wins);
    case Kind::optional: {
      const Tok t = s.peek();
      if (t == Tok::invalid)
        return false;
      if (t == Tok::null) {
        d.reset(out);
        return s.read_null();
      }
      return decode(s, d.elem(), d.emplace(out));
    }
    case Kind::list: {
      const Tok t = s.peek();
      if (t != Tok::array)
        return wrong_type(s, t, "a sequence");
      if (!s.begin_array())
        return false;
      d.reset(out);
      const TypeDesc& e = d.elem();
      bool first = true;
      while (s.next_element(first))
        if (!decode(s, e, d.push(out)))
          return false;
      return !s.failed();
    }
    case Kind::record:
      return decode_record(s, d, out);
    case Kind::enumeration:
      return decode_enum(s, d, out);
    case Kind::union_:
      return decode_union(s, d, out);
    case Kind::custom: {
      if (!d.decode_custom)
        return s.fail("`" + d.name + "` cannot be decoded");
      std::string err;
      if constexpr (S::text) {
        if (s.peek() == Tok::invalid)
          return false;
        boost::json::value v;
        if (!s.capture(v, Duplicates::last_wins))
          return false;
        if (!d.decode_custom(v, out, err))
          return s.fail(std::move(err));
      } else {
        if (!d.decode_custom(s.current(), out, err))
          return s.fail(std::move(err));
      }
      return true;
    }
  }
  return false;
}

// --- encoding ------------------------------------------------------------------------------------

// A value outside the declared variants (a cast from a stray integer) has no JSON form: writing null
// would store something its own decoder refuses.
std::size_t enum_index(const TypeDesc& d, const void* p) {
  const std::size_t i = d.get_index(p);
  if (i == npos)
    throw EncodeError("a value outside the variants of enum " + d.name + " cannot be encoded");
  return i;
}

template <class I>
void append_int(Sink& out, I v) {
  char* o = out.reserve(24);
  out.advance_to(std::to_chars(o, o + 24, v).ptr);
}

void encode(Sink& out, const TypeDesc& d, const void* p);

void encode_fields(Sink& out, const TypeDesc& d, const void* p, bool first) {
  for (const FieldDesc& f : d.fields) {
    const TypeDesc& ft = *f.t;
    const void* fp = f.cget(p);
    if (f.opts.skip_if_none && ft.kind == Kind::optional && !ft.has(fp))
      continue;
    if (!first)
      out.put(',');
    first = false;
    out.put(f.key_json);
    encode(out, ft, fp);
  }
}

void encode(Sink& out, const TypeDesc& d, const void* p) {
  switch (d.kind) {
    case Kind::boolean:
      out.put(*static_cast<const bool*>(p) ? "true" : "false");
      return;
    case Kind::i8:
      return append_int(out, *static_cast<const std::int8_t*>(p));
    case Kind::i16:
      return append_int(out, *static_cast<const std::int16_t*>(p));
    case Kind::i32:
      return append_int(out, *static_cast<const std::int32_t*>(p));
    case Kind::i64:
      return append_int(out, *static_cast<const std::int64_t*>(p));
    case Kind::u8:
      return append_int(out, *static_cast<const std::uint8_t*>(p));
    case Kind::u16:
      return append_int(out, *static_cast<const std::uint16_t*>(p));
    case Kind::u32:
      return append_int(out, *static_cast<const std::uint32_t*>(p));
    case Kind::u64:
      return append_int(out, *static_cast<const std::uint64_t*>(p));
    case Kind::f32:
      return sink_float(out, *static_cast<const float*>(p));
    case Kind::f64:
      return sink_double(out, *static_cast<const double*>(p));
    case Kind::string:
      return sink_string(out, *static_cast<const std::string*>(p));
    case Kind::secret:
      return sink_string(out, static_cast<const base::Secret*>(p)->expose());
    case Kind::bytes16: {
      const auto* b = static_cast<const std::uint8_t*>(p);
      out.put('[');
      for (int i = 0; i < 16; ++i) {
        if (i)
          out.put(',');
        append_int(out, b[i]);
      }
      out.put(']');
      return;
    }
    case Kind::any:
      return sink_value(out, *static_cast<const boost::json::value*>(p));
    case Kind::optional:
      if (!d.has(p)) {
        out.put("null");
        return;
      }
      return encode(out, d.elem(), d.value(p));
    case Kind::list: {
      const std::size_t n = d.size(p);
      const TypeDesc& e = d.elem();
      out.put('[');
      for (std::size_t i = 0; i < n; ++i) {
        if (i)
          out.put(',');
        encode(out, e, d.at(p, i));
      }
      out.put(']');
      return;
    }
    case Kind::record:
      if (d.fields.empty() && !d.is_variant) {
        out.put("null");
        return;
      }
      out.put('{');
      encode_fields(out, d, p, true);
      out.put('}');
      return;
    case Kind::enumeration:
      out.put(d.names_json[enum_index(d, p)]);
      return;
    case Kind::union_: {
      const std::size_t i = d.index(p);
      const VariantDesc& v = d.variants[i];
      out.put('{');
      out.put(d.tag_json);
      out.put(v.key_json);
      if (d.content.empty()) {
        if (v.shape == VariantShape::fields)
          encode_fields(out, v.type(), d.alt(p), false);
      } else if (v.shape != VariantShape::unit) {
        out.put(',');
        out.put(d.content_json);
        encode(out, v.type(), d.alt(p));
      }
      out.put('}');
      return;
    }
    case Kind::custom: {
      boost::json::value v;
      if (d.encode_custom)
        d.encode_custom(p, v);
      return sink_value(out, v);
    }
  }
}

}  // namespace

void encode(std::string& out, const TypeDesc& d, const void* p) {
  Sink sink(out, d.hint.bytes.load(std::memory_order_relaxed));
  encode(sink, d, p);
}

namespace {

void encode_fields_value(const TypeDesc& d, const void* p, boost::json::object& o) {
  for (const FieldDesc& f : d.fields) {
    const TypeDesc& ft = *f.t;
    const void* fp = f.cget(p);
    if (f.opts.skip_if_none && ft.kind == Kind::optional && !ft.has(fp))
      continue;
    encode_value(ft, fp, o[boost::json::string_view(f.key.data(), f.key.size())]);
  }
}

}  // namespace

void encode_value(const TypeDesc& d, const void* p, boost::json::value& out) {
  switch (d.kind) {
    case Kind::boolean:
      out = *static_cast<const bool*>(p);
      return;
    case Kind::i8:
      out = static_cast<std::int64_t>(*static_cast<const std::int8_t*>(p));
      return;
    case Kind::i16:
      out = static_cast<std::int64_t>(*static_cast<const std::int16_t*>(p));
      return;
    case Kind::i32:
      out = static_cast<std::int64_t>(*static_cast<const std::int32_t*>(p));
      return;
    case Kind::i64:
      out = *static_cast<const std::int64_t*>(p);
      return;
    case Kind::u8:
      out = static_cast<std::int64_t>(*static_cast<const std::uint8_t*>(p));
      return;
    case Kind::u16:
      out = static_cast<std::int64_t>(*static_cast<const std::uint16_t*>(p));
      return;
    case Kind::u32:
      out = static_cast<std::int64_t>(*static_cast<const std::uint32_t*>(p));
      return;
    case Kind::u64: {
      const auto v = *static_cast<const std::uint64_t*>(p);
      if (v <= static_cast<std::uint64_t>(INT64_MAX))
        out = static_cast<std::int64_t>(v);
      else
        out = v;
      return;
    }
    case Kind::f32:
    case Kind::f64: {
      const double v = d.kind == Kind::f32 ? static_cast<double>(*static_cast<const float*>(p))
                                           : *static_cast<const double*>(p);
      if (std::isfinite(v))
        out = v;
      else
        out = nullptr;
      return;
    }
    case Kind::string: {
      const auto& s = *static_cast<const std::string*>(p);
      out = boost::json::string(s.data(), s.size());
      return;
    }
    case Kind::secret: {
      const auto s = static_cast<const base::Secret*>(p)->expose();
      out = boost::json::string(s.data(), s.size());
      return;
    }
    case Kind::bytes16: {
      auto& a = out.emplace_array();
      const auto* b = static_cast<const std::uint8_t*>(p);
      for (int i = 0; i < 16; ++i)
        a.emplace_back(static_cast<std::int64_t>(b[i]));
      return;
    }
    case Kind::any:
      out = *static_cast<const boost::json::value*>(p);
      return;
    case Kind::optional:
      if (!d.has(p)) {
        out = nullptr;
        return;
      }
      return encode_value(d.elem(), d.value(p), out);
    case Kind::list: {
      auto& a = out.emplace_array();
      const std::size_t n = d.size(p);
      a.reserve(n);
      const TypeDesc& e = d.elem();
      for (std::size_t i = 0; i < n; ++i)
        encode_value(e, d.at(p, i), a.emplace_back(nullptr));
      return;
    }
    case Kind::record: {
      if (d.fields.empty() && !d.is_variant) {
        out = nullptr;
        return;
      }
      auto& o = out.emplace_object();
      encode_fields_value(d, p, o);
      return;
    }
    case Kind::enumeration: {
      const std::size_t i = enum_index(d, p);
      out = boost::json::string(d.names[i].data(), d.names[i].size());
      return;
    }
    case Kind::union_: {
      const std::size_t i = d.index(p);
      const VariantDesc& v = d.variants[i];
      auto& o = out.emplace_object();
      o[boost::json::string_view(d.tag.data(), d.tag.size())] =
          boost::json::string(v.key.data(), v.key.size());
      if (d.content.empty()) {
        if (v.shape == VariantShape::fields)
          encode_fields_value(v.type(), d.alt(p), o);
      } else if (v.shape != VariantShape::unit) {
        encode_value(v.type(), d.alt(p), o[boost::json::string_view(d.content.data(), d.content.size())]);
      }
      return;
    }
    case Kind::custom:
      out = nullptr;
      if (d.encode_custom)
        d.encode_custom(p, out);
      return;
  }
}

std::string encode_to_string(const TypeDesc& d, const void* p) {
  std::string out;
  {
    Sink sink(out, d.hint.bytes.load(std::memory_order_relaxed));
    encode(sink, d, p);
  }
  d.hint.bytes.store(out.size() + out.size() / 8, std::memory_order_relaxed);
  return out;
}

std::string encode_pretty_sorted(const TypeDesc& d, const void* p) {
  boost::json::value v;
  encode_value(d, p, v);
  return write_pretty_sorted(v);
}

namespace {

void text_error(const TextSource& s, Error& err) {
  err.line = s.line();
  err.column = s.column();
  err.message =
      s.message() + " at line " + std::to_string(s.line()) + " column " + std::to_string(s.column());
}

}  // namespace

bool decode_text(const TypeDesc& d, void* out, std::string_view text, Error& err) {
  TextSource s(text);
  if (decode(s, d, out) && s.finish())
    return true;
  text_error(s, err);
  return false;
}

bool decode_value(const TypeDesc& d, void* out, const boost::json::value& v, Error& err) {
  ValueSource s(v);
  if (decode(s, d, out))
    return true;
  err = Error{s.message(), 0, 0};
  return false;
}

}  // namespace wire::detail

namespace wire {

namespace {

// The memory of a parsed value: what the reader builds comes from a few large blocks, the first sized
// from the text (a value takes about three times its text), instead of one heap allocation per
// string, key, array and object; the blocks go when the last part of the value does. Once the value
// is built the arena is sealed: whatever a caller allocates after that (a member added, a copy made,
// from any thread) is the heap's and is freed as usual, and freeing a part built by the reader costs
// nothing, so a value that is changed over a long life does not grow the arena.
class ParsedValueArena final : public boost::json::memory_resource {
 public:
  // `self` learns where the arena lives: the shared owner keeps it inside an object of its own.
  ParsedValueArena(std::size_t text_size, ParsedValueArena*& self)
      : next_block_(std::clamp(text_size * 4, kMinBlock, kMaxFirstBlock)) {
    self = this;
  }
  ParsedValueArena(const ParsedValueArena&) = delete;
  ParsedValueArena& operator=(const ParsedValueArena&) = delete;
  ~ParsedValueArena() override {
    for (const Block& b : blocks_)
      ::operator delete(b.begin);
  }

  void seal() { sealed_ = true; }

 private:
  static constexpr std::size_t kMinBlock = 1024;
  static constexpr std::size_t kMaxFirstBlock = std::size_t{64} << 20;

  struct Block {
    char* begin;
    char* end;
  };

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (sealed_)
      return heap_->allocate(n, align);
    n = std::max<std::size_t>(n, 1);  // every part starts inside a block, where freeing finds it
    if (cur_ != nullptr) {
      const std::size_t pad = padding(cur_, align);
      const auto left = static_cast<std::size_t>(end_ - cur_);
      if (pad <= left && n <= left - pad) {
        char* at = cur_ + pad;
        cur_ = at + n;
        return at;
      }
    }
    char* block = add_block(n + align);
    char* at = block + padding(block, align);
    cur_ = at + n;
    return at;
  }

  static std::size_t padding(const char* p, std::size_t align) {
    return (align - reinterpret_cast<std::uintptr_t>(p) % align) % align;
  }

  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    const auto* c = static_cast<const char*>(p);
    for (const Block& b : blocks_)
      if (c >= b.begin && c < b.end)
        return;
    heap_->deallocate(p, n, align);
  }

  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  char* add_block(std::size_t at_least) {
    const std::size_t size = std::max(next_block_, at_least);
    auto* begin = static_cast<char*>(::operator new(size));
    blocks_.push_back({begin, begin + size});
    next_block_ = size * 2;
    cur_ = begin;
    end_ = begin + size;
    return begin;
  }

  boost::json::memory_resource* heap_ = boost::json::storage_ptr().get();
  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_block_;
  bool sealed_ = false;
};

// Below this size a text's value is built on the heap: the arena's shared ownership costs every part
// of the value a count up and down, more than a few allocations.
constexpr std::size_t kArenaFrom = 16 * 1024;

// The members of every object within `v`.
std::size_t parse_member_count(const boost::json::value& v) {
  std::size_t n = 0;
  if (const auto* o = v.if_object()) {
    n += o->size();
    for (const auto& kv : *o)
      if (kv.value().is_structured())
        n += parse_member_count(kv.value());
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (e.is_structured())
        n += parse_member_count(e);
  }
  return n;
}

}  // namespace

std::expected<boost::json::value, Error> parse(std::string_view text, ParseOptions options) {
  Error err;
  {
    detail::TextSource s(text);
    s.set_max_depth(options.max_depth);
    // The stack's first block lives here: a small text never allocates for the stack itself.
    unsigned char stack_buffer[4096];
    boost::json::value_stack stack({}, stack_buffer, sizeof stack_buffer);
    boost::json::storage_ptr arena;
    ParsedValueArena* to_seal = nullptr;
    if (text.size() >= kArenaFrom)
      arena = boost::json::make_shared_resource<ParsedValueArena>(text.size(), to_seal);
    stack.reset(arena);
    std::size_t pairs = 0;
    if (s.peek() != detail::Tok::invalid && s.build(stack, pairs) && s.finish()) {
      boost::json::value v = stack.release();
      if (to_seal != nullptr)
        to_seal->seal();
      if (options.duplicates == Duplicates::last_wins || parse_member_count(v) == pairs)
        return v;
    } else if (options.duplicates == Duplicates::last_wins) {
      detail::text_error(s, err);
      return std::unexpected(std::move(err));
    }
  }
  // Fewer members than were read (a key was repeated), or an error where a repeated key may stand
  // before it: read again member by member, which names the first fault where it stands.
  detail::TextSource s(text);
  s.set_max_depth(options.max_depth);
  boost::json::value v;
  if (s.peek() != detail::Tok::invalid && s.capture(v, options.duplicates) && s.finish())
    return v;
  detail::text_error(s, err);
  return std::unexpected(std::move(err));
}

std::expected<boost::json::value, Error> parse_request(std::string_view text) {
  return parse(text, {.duplicates = Duplicates::last_wins, .max_depth = max_depth + 1});
}

std::expected<boost::json::value, Error> parse_arguments(std::string_view text) {
  return parse(text, {.duplicates = Duplicates::last_wins, .max_depth = max_depth});
}

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  detail::TextSource s(object_text);
  s.set_max_depth(static_cast<std::size_t>(-1));
  if (s.peek() != detail::Tok::object || !s.begin_object())
    return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  std::string_view k;
  while (s.next_key(first, k)) {
    const bool match = k == key;  // the view of `k` ends with the next string read
    const char* start = s.value_start();
    if (!s.skip())
      return std::nullopt;
    if (match)
      found = std::string_view(start, static_cast<std::size_t>(s.position() - start));
  }
  if (s.failed())
    return std::nullopt;
  return found;
}

}  // namespace wire
