// The writers: string escaping, the number layout and untyped values.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <boost/json/value.hpp>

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

template <class F>
void append_floating(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Whole numbers below 2^53 print exactly as integers, far cheaper than the shortest-digits search.
  if (v == static_cast<F>(static_cast<long long>(v)) && v > F(-9007199254740992.0) && v < F(1e16) &&
      !(v == 0 && std::signbit(v))) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    out.append(buf, r.ptr);
    out.append(".0");
    return;
  }
  char sci[48];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  char buf[64];
  std::size_t n = layout_shortest(buf, sci, static_cast<std::size_t>(r.ptr - sci));
  out.append(buf, n);
}

void append_value(std::string& out, const boost::json::value& v,
                  std::vector<const boost::json::key_value_pair*>& pool);

void append_sorted_object(std::string& out, const boost::json::object& o,
                          std::vector<const boost::json::key_value_pair*>& pool) {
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
    append_string(out, std::string_view(pool[i]->key().data(), pool[i]->key().size()));
    out.push_back(':');
    append_value(out, pool[i]->value(), pool);
  }
  out.push_back('}');
  pool.resize(base);
}

void append_value(std::string& out, const boost::json::value& v,
                  std::vector<const boost::json::key_value_pair*>& pool) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_:
      append_double(out, v.get_double());
      break;
    case boost::json::kind::string:
      append_string(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first)
          out.push_back(',');
        first = false;
        append_value(out, e, pool);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object:
      append_sorted_object(out, v.get_object(), pool);
      break;
  }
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

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end && !kEscape[static_cast<unsigned char>(*p)])
    ++p;
  if (p == end) {  // nothing to escape: the common case
    const std::size_t n = s.size();
    const std::size_t at = out.size();
    out.resize(at + n + 2);
    char* o = out.data() + at;
    *o++ = '"';
    std::memcpy(o, s.data(), n);
    o[n] = '"';
    return;
  }
  out.reserve(out.size() + s.size() + 8);
  out.push_back('"');
  const char* run = s.data();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kEscape[c]) {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  append_floating(out, v);
}
void append_float(std::string& out, float v) {
  append_floating(out, v);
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
