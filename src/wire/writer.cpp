// The writers: string escaping, the number layout and untyped values.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "wire/detail/sink.hpp"
#include "wire/json.hpp"

namespace wire {
namespace {

// 0: written as is; 1: escaped.
constexpr std::array<std::uint8_t, 256> kEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

// Lays out the shortest round-trip digits: fixed notation for decimal exponents from -5 to 15
// (keeping ".0" on whole numbers), otherwise "d.ddde<exp>" without "+" or zero padding.
std::size_t layout_shortest(char* out, const char* sci, std::size_t sci_len) {
  // sci: [-]d[.ddd]e(+|-)xx
  char* o = out;
  const char* p = sci;
  const char* end = sci + sci_len;
  if (*p == '-')
    *o++ = *p++;
  char digits[32];
  std::size_t n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.')
      digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = *p == '-';
    if (*p == '+' || *p == '-')
      ++p;
    std::from_chars(p, end, exp);
    if (neg)
      exp = -exp;
  }
  const int kk = exp + 1;  // value = 0.digits * 10^kk
  if (exp >= 0 && kk <= 16) {
    if (static_cast<int>(n) <= kk) {
      std::memcpy(o, digits, n);
      o += n;
      for (int i = static_cast<int>(n); i < kk; ++i)
        *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, kk);
      o += kk;
      *o++ = '.';
      std::memcpy(o, digits + kk, n - kk);
      o += n - kk;
    }
  } else if (kk <= 0 && kk > -5) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -kk; ++i)
      *o++ = '0';
    std::memcpy(o, digits, n);
    o += n;
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    auto r = std::to_chars(o, o + 8, exp);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - out);
}

// Short decimals (up to four places, as in 120.5 or 0.125) printed from their integer scaling: when the
// integer m nearest to v * 10^d (below 2^52) has a quotient m / 10^d that reads back as v, the text of m
// with d places, for the smallest such d, is the unique shortest round-trip text (adjacent d-place
// decimals are more than one ulp apart, and a trailing zero would have matched at d - 1): the digits
// the shortest-digits search finds, at several times the cost.
char* short_decimal(char* o, double v) {
  static constexpr long long kScale[] = {1, 10, 100, 1000, 10000};
  const double a = std::fabs(v);
  if (!(a >= 1e-4 && a < 1e11))
    return nullptr;
  for (int d = 1; d <= 4; ++d) {
    const double scaled = a * static_cast<double>(kScale[d]);
    const auto m = static_cast<long long>(scaled + 0.5);  // nearest: 268.72 * 100 is 26871.99...
    if (static_cast<double>(m) / static_cast<double>(kScale[d]) != a)
      continue;
    if (v < 0)
      *o++ = '-';
    auto r = std::to_chars(o, o + 24, m / kScale[d]);
    o = r.ptr;
    *o++ = '.';
    long long frac = m % kScale[d];
    for (int i = d - 1; i >= 0; --i) {
      o[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    return o + d;
  }
  return nullptr;
}

template <class F>
void sink_floating(detail::Sink& out, F v) {
  if (!std::isfinite(v)) {
    out.put("null");
    return;
  }
  char* o = out.reserve(64);
  // Whole numbers below 2^53 print exactly as integers, far cheaper than the shortest-digits search.
  // (Range first: converting a double outside long long's range is undefined.)
  if (v > F(-9007199254740992.0) && v < F(1e16) && v == static_cast<F>(static_cast<long long>(v)) &&
      !(v == 0 && std::signbit(v))) {
    auto r = std::to_chars(o, o + 24, static_cast<long long>(v));
    r.ptr[0] = '.';
    r.ptr[1] = '0';
    out.advance_to(r.ptr + 2);
    return;
  }
  // (Float's coarser spacing lets shorter texts read back, so it always takes the full search.)
  if constexpr (sizeof(F) == sizeof(double)) {
    if (char* e = short_decimal(o, v)) {
      out.advance_to(e);
      return;
    }
  }
  char sci[48];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  out.advance_to(o + layout_shortest(o, sci, static_cast<std::size_t>(r.ptr - sci)));
}

template <class I>
void sink_int(detail::Sink& out, I v) {
  char* o = out.reserve(24);
  out.advance_to(std::to_chars(o, o + 24, v).ptr);
}

void sink_value(detail::Sink& out, const boost::json::value& v,
                std::vector<const boost::json::key_value_pair*>& pool);

void sink_sorted_object(detail::Sink& out, const boost::json::object& o,
                        std::vector<const boost::json::key_value_pair*>& pool) {
  const std::size_t base = pool.size();
  for (const auto& kv : o)
    pool.push_back(&kv);
  std::sort(pool.begin() + base, pool.end(), [](auto* a, auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  out.put('{');
  for (std::size_t i = base; i < pool.size(); ++i) {
    if (i != base)
      out.put(',');
    detail::sink_string(out, std::string_view(pool[i]->key().data(), pool[i]->key().size()));
    out.put(':');
    sink_value(out, pool[i]->value(), pool);
  }
  out.put('}');
  pool.resize(base);
}

void sink_value(detail::Sink& out, const boost::json::value& v,
                std::vector<const boost::json::key_value_pair*>& pool) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.put("null");
      break;
    case boost::json::kind::bool_:
      out.put(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      sink_int(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      sink_int(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      sink_floating(out, v.get_double());
      break;
    case boost::json::kind::string:
      detail::sink_string(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array: {
      out.put('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first)
          out.put(',');
        first = false;
        sink_value(out, e, pool);
      }
      out.put(']');
      break;
    }
    case boost::json::kind::object:
      sink_sorted_object(out, v.get_object(), pool);
      break;
  }
}

void append_value(std::string& out, const boost::json::value& v,
                  std::vector<const boost::json::key_value_pair*>& pool) {
  detail::Sink sink(out);
  sink_value(sink, v, pool);
}

void indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void append_pretty(std::string& out, const boost::json::value& v, std::size_t level,
                   std::vector<const boost::json::key_value_pair*>& pool) {
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i)
        out.push_back(',');
      indent(out, level + 1);
      append_pretty(out, a[i], level + 1, pool);
    }
    indent(out, level);
    out.push_back(']');
  } else if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out.append("{}");
      return;
    }
    const std::size_t base = pool.size();
    for (const auto& kv : o)
      pool.push_back(&kv);
    std::sort(pool.begin() + base, pool.end(), [](auto* a, auto* b) {
      return std::string_view(a->key().data(), a->key().size()) <
             std::string_view(b->key().data(), b->key().size());
    });
    out.push_back('{');
    for (std::size_t i = base; i < pool.size(); ++i) {
      if (i != base)
        out.push_back(',');
      indent(out, level + 1);
      append_string(out, std::string_view(pool[i]->key().data(), pool[i]->key().size()));
      out.append(": ");
      append_pretty(out, pool[i]->value(), level + 1, pool);
    }
    indent(out, level);
    out.push_back('}');
    pool.resize(base);
  } else {
    append_value(out, v, pool);
  }
}

}  // namespace

namespace detail {

void sink_string(Sink& out, std::string_view s) {
  // Every string the shell writes passes here, and text from outside (file names, window titles, a
  // helper's output) may hold bytes that are not UTF-8: written as they are, they would make a file
  // or message that no reader accepts. Each bad sequence becomes U+FFFD instead.
  if (!base::utf8_valid(s)) [[unlikely]] {
    const std::string repaired = base::utf8_lossy(s);
    sink_string(out, repaired);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  char* o = out.reserve(s.size() + 2);
  *o++ = '"';
  while (p < end) {
    const char* run = p;
    while (p < end && !kEscape[static_cast<unsigned char>(*p)])
      ++p;
    std::memcpy(o, run, static_cast<std::size_t>(p - run));
    o += p - run;
    if (p == end)
      break;
    // An escape takes up to six bytes where the input had one: make room for it and the rest.
    out.advance_to(o);
    o = out.reserve(static_cast<std::size_t>(end - p) + 6);
    const auto c = static_cast<unsigned char>(*p++);
    *o++ = '\\';
    switch (c) {
      case '"':
        *o++ = '"';
        break;
      case '\\':
        *o++ = '\\';
        break;
      case '\b':
        *o++ = 'b';
        break;
      case '\t':
        *o++ = 't';
        break;
      case '\n':
        *o++ = 'n';
        break;
      case '\f':
        *o++ = 'f';
        break;
      case '\r':
        *o++ = 'r';
        break;
      default:
        o[0] = 'u';
        o[1] = '0';
        o[2] = '0';
        o[3] = hex[c >> 4];
        o[4] = hex[c & 15];
        o += 5;
    }
  }
  *o++ = '"';
  out.advance_to(o);
}

void sink_double(Sink& out, double v) {
  sink_floating(out, v);
}
void sink_float(Sink& out, float v) {
  sink_floating(out, v);
}
void sink_value(Sink& out, const boost::json::value& v) {
  std::vector<const boost::json::key_value_pair*> pool;
  wire::sink_value(out, v, pool);
}

}  // namespace detail

void append_string(std::string& out, std::string_view s) {
  detail::Sink sink(out, s.size() + 2);
  detail::sink_string(sink, s);
}

void append_double(std::string& out, double v) {
  detail::Sink sink(out);
  detail::sink_double(sink, v);
}
void append_float(std::string& out, float v) {
  detail::Sink sink(out);
  detail::sink_float(sink, v);
}

std::string format_double(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  std::string s;
  append_double(s, v);
  return s;
}

void append(std::string& out, const boost::json::value& v) {
  std::vector<const boost::json::key_value_pair*> pool;
  append_value(out, v, pool);
}

std::string write(const boost::json::value& v) {
  std::string out;
  append(out, v);
  return out;
}

std::string write_pretty_sorted(const boost::json::value& v) {
  std::string out;
  std::vector<const boost::json::key_value_pair*> pool;
  append_pretty(out, v, 0, pool);
  return out;
}

}  // namespace wire
