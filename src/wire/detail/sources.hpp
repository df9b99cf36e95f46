#pragma once
// The two inputs of the decoders (private to the wire library): JSON text read as it goes, and an
// already-parsed value. Both offer the same pull interface, so one decoding engine serves both paths.

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "base/text.hpp"
#include "wire/json.hpp"

namespace wire::detail {

enum class Tok : std::uint8_t { null, boolean, number, string, array, object, invalid };

struct Number {
  enum class Type : std::uint8_t { u, i, f } type = Type::u;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // "-0": an integer (u, 0) that a floating-point reader still takes as the negative zero.
  bool negative_zero = false;
};

// --- JSON text -----------------------------------------------------------------------------------

class TextSource {
 public:
  static constexpr bool text = true;

  explicit TextSource(std::string_view t) : b_(t.data()), p_(t.data()), e_(t.data() + t.size()) {}

  struct Mark {
    const char* p;
    std::size_t depth;
  };
  Mark mark() const { return {p_, depth_}; }
  void reset(Mark m) {
    p_ = m.p;
    depth_ = m.depth;
  }

  void set_max_depth(std::size_t depth) { max_depth_ = depth; }
  // Where the next value starts (white space skipped) and where the last one read ended.
  const char* value_start() {
    skip_ws();
    return p_;
  }
  const char* position() const { return p_; }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // At the last byte read.
  bool fail(std::string_view msg) { return fail_at(p_ > b_ ? p_ - 1 : nullptr, msg); }
  // At the next byte (the start of a value not yet read).
  bool fail_here(std::string_view msg) { return fail_at(p_ < e_ ? p_ : (p_ > b_ ? p_ - 1 : nullptr), msg); }

  Tok peek() {
    skip_ws();
    if (p_ == e_) {
      fail_eof("EOF while parsing a value");
      return Tok::invalid;
    }
    const Tok t = kTok[static_cast<unsigned char>(*p_)];
    if (t == Tok::invalid) [[unlikely]]
      fail_at(p_, "expected value");
    return t;
  }

  bool read_null() { return literal("null"); }

  bool read_bool(bool& v) {
    if (*p_ == 't') {
      v = true;
      return literal("true");
    }
    v = false;
    return literal("false");
  }

  bool read_number(Number& n) {
    n.negative_zero = false;
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
    }
    if (p_ == e_)
      return fail_eof("EOF while parsing a value");
    // `mag` takes the integer digits; nineteen of them always fit, a twentieth is checked.
    std::uint64_t mag = 0;
    bool overflow = false;
    int int_digits = 0;  // without the leading zero of "0.x"
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      const char* digits = p_;
      std::uint64_t eight;
      while (e_ - p_ >= 8 && p_ - digits <= 11 && eight_digits(p_, eight)) {
        mag = mag * 100000000 + eight;
        p_ += 8;
      }
      while (p_ < e_ && is_digit(*p_) && p_ - digits < 19)
        mag = mag * 10 + static_cast<unsigned>(*p_++ - '0');
      int_digits = static_cast<int>(p_ - digits);
      while (p_ < e_ && is_digit(*p_)) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (overflow || mag > (UINT64_MAX - d) / 10)
          overflow = true;
        else
          mag = mag * 10 + d;
        ++p_;
      }
    } else {
      return fail_at(p_, "invalid number");
    }
    if (p_ == e_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) {
      if (!overflow) {
        if (!neg) {
          n.type = Number::Type::u;
          n.u = mag;
          return true;
        }
        if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
          n.type = Number::Type::i;
          n.i = static_cast<std::int64_t>(0 - mag);
          return true;
        }
        if (mag == 0) {  // "-0" has neither fraction nor exponent: an integer, zero
          n.type = Number::Type::u;
          n.u = 0;
          n.negative_zero = true;
          return true;
        }
      }
      return read_float_slow(n, start);
    }
    // Fraction digits continue the mantissa while it stays exact: with at most nineteen digits in
    // all, a mantissa up to 2^53 and a power of ten up to 1e22 (both exact doubles), one multiplication
    // or division gives the correctly rounded value, as the full conversion would.
    std::uint64_t mant = mag;
    int digits = overflow ? 20 : int_digits;
    int exp10 = 0;
    if (*p_ == '.') {
      ++p_;
      if (p_ == e_)
        return fail_eof("EOF while parsing a value");
      if (!is_digit(*p_))
        return fail_at(p_, "invalid number");
      while (p_ < e_ && is_digit(*p_)) {
        if (digits < 19) {
          mant = mant * 10 + static_cast<unsigned>(*p_ - '0');
          if (mant != 0)
            ++digits;
          --exp10;
        } else {
          digits = 20;
        }
        ++p_;
      }
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool eneg = false;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-'))
        eneg = *p_++ == '-';
      if (p_ == e_)
        return fail_eof("EOF while parsing a value");
      if (!is_digit(*p_))
        return fail_at(p_, "invalid number");
      int e = 0;
      while (p_ < e_ && is_digit(*p_)) {
        if (e < 100000)
          e = e * 10 + (*p_ - '0');
        ++p_;
      }
      exp10 += eneg ? -e : e;
    }
    if (digits <= 19 && mant <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      double d = static_cast<double>(mant);
      d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
      n.type = Number::Type::f;
      n.f = neg ? -d : d;
      return true;
    }
    return read_float_slow(n, start);
  }

  // The view stays valid until the next string is read.
  bool read_string(std::string_view& out) {
    ++p_;  // opening quotation mark
    const char* start = p_;
    skip_plain();
    if (p_ < e_ && *p_ == '"') [[likely]] {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    return read_string_rest(out, start);
  }

  bool read_string_into(std::string& out) {
    std::string_view v;
    if (!read_string(v))
      return false;
    out.assign(v.data(), v.size());
    return true;
  }

  bool begin_object() { return open(); }
  bool begin_array() { return open(); }

  bool next_key(bool& first, std::string_view& key) {
    // Compact text: a comma right before the next key's quotation mark.
    if (!first && e_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"') [[likely]] {
      ++p_;
      return key_and_colon(key);
    }
    skip_ws();
    if (p_ == e_)
      return fail_eof("EOF while parsing an object");
    if (first) {
      first = false;
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return false;
      }
    } else if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ == e_)
        return fail_eof("EOF while parsing an object");
      if (*p_ == '}')
        return fail_at(p_, "trailing comma");
    } else if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    } else {
      return fail_at(p_, "expected `,` or `}`");
    }
    if (*p_ != '"')
      return fail_at(p_, "key must be a string");
    return key_and_colon(key);
  }

  bool next_element(bool& first) {
    // Compact text: a comma right before the next element, which cannot be the closing bracket.
    if (!first && e_ - p_ >= 2 && p_[0] == ',' && static_cast<unsigned char>(p_[1]) > ' ' && p_[1] != ']')
        [[likely]] {
      ++p_;
      return true;
    }
    skip_ws();
    if (p_ == e_)
      return fail_eof("EOF while parsing a list");
    if (first) {
      first = false;
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return false;
      }
      return true;
    }
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ < e_ && *p_ == ']')
        return fail_at(p_, "trailing comma");
      return true;
    }
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return false;
    }
    return fail_at(p_, "expected `,` or `]`");
  }

  bool skip() {
    switch (peek()) {
      case Tok::null:
        return read_null();
      case Tok::boolean: {
        bool b;
        return read_bool(b);
      }
      case Tok::number: {
        Number n;
        return read_number(n);
      }
      case Tok::string: {
        std::string_view s;
        return read_string(s);
      }
      case Tok::array: {
        if (!begin_array())
          return false;
        bool first = true;
        while (next_element(first))
          if (!skip())
            return false;
        return !failed_;
      }
      case Tok::object: {
        if (!begin_object())
          return false;
        bool first = true;
        std::string_view key;
        while (next_key(first, key))
          if (!skip())
            return false;
        return !failed_;
      }
      case Tok::invalid:
        return false;
    }
    return false;
  }

  bool capture(boost::json::value& out, Duplicates dup) {
    switch (peek()) {
      case Tok::null:
        out = nullptr;
        return read_null();
      case Tok::boolean: {
        bool b;
        if (!read_bool(b))
          return false;
        out = b;
        return true;
      }
      case Tok::number: {
        Number n;
        if (!read_number(n))
          return false;
        if (n.negative_zero) {
          out = -0.0;  // an untyped value keeps the sign: a number reader sees -0.0
        } else if (n.type == Number::Type::u) {
          if (n.u <= static_cast<std::uint64_t>(INT64_MAX))
            out = static_cast<std::int64_t>(n.u);
          else
            out = n.u;
        } else if (n.type == Number::Type::i) {
          out = n.i;
        } else {
          out = n.f;
        }
        return true;
      }
      case Tok::string: {
        std::string_view s;
        if (!read_string(s))
          return false;
        out = boost::json::string(s.data(), s.size());
        return true;
      }
      case Tok::array: {
        if (!begin_array())
          return false;
        auto& a = out.emplace_array();
        bool first = true;
        while (next_element(first)) {
          if (!capture(a.emplace_back(nullptr), dup))
            return false;
        }
        return !failed_;
      }
      case Tok::object: {
        if (!begin_object())
          return false;
        auto& o = out.emplace_object();
        bool first = true;
        std::string_view key;
        while (next_key(first, key)) {
          boost::json::string_view k(key.data(), key.size());
          if (dup == Duplicates::refuse) {
            auto r = o.emplace(k, nullptr);
            if (!r.second)
              return fail("duplicate field `" + std::string(key) + "`");
            if (!capture(r.first->value(), dup))
              return false;
          } else {
            boost::json::value v;
            std::string copy(key);
            if (!capture(v, dup))
              return false;
            o[boost::json::string_view(copy.data(), copy.size())] = std::move(v);
          }
        }
        return !failed_;
      }
      case Tok::invalid:
        return false;
    }
    return false;
  }

  // The reader's quick form for a whole document: the values go onto `stack`, which builds each array
  // and object once its size is known, so nothing grows or rehashes as it fills. A repeated key keeps
  // its first position with its last value; `pairs` counts the members read, so a caller that refuses
  // repeated keys finds them by comparing the count with the members the value holds.
  [[gnu::always_inline]] bool build(boost::json::value_stack& stack, std::size_t& pairs) {
    switch (peek()) {
      case Tok::null:
        if (!read_null())
          return false;
        stack.push_null();
        return true;
      case Tok::boolean: {
        bool b;
        if (!read_bool(b))
          return false;
        stack.push_bool(b);
        return true;
      }
      case Tok::number: {
        Number n;
        if (!read_number(n))
          return false;
        if (n.negative_zero)
          stack.push_double(-0.0);
        else if (n.type == Number::Type::u && n.u <= static_cast<std::uint64_t>(INT64_MAX))
          stack.push_int64(static_cast<std::int64_t>(n.u));
        else if (n.type == Number::Type::u)
          stack.push_uint64(n.u);
        else if (n.type == Number::Type::i)
          stack.push_int64(n.i);
        else
          stack.push_double(n.f);
        return true;
      }
      case Tok::string: {
        std::string_view s;
        if (!read_string(s))
          return false;
        stack.push_string(boost::json::string_view(s.data(), s.size()));
        return true;
      }
      case Tok::array:
        return build_array(stack, pairs);
      case Tok::object:
        return build_object(stack, pairs);
      case Tok::invalid:
        return false;
    }
    return false;
  }

  // Only white space may follow the value.
  bool finish() {
    skip_ws();
    if (p_ != e_)
      return fail_at(p_, "trailing characters");
    return true;
  }

 private:
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
      t[c] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
  }();

  // The kind of value each first byte starts.
  static constexpr std::array<Tok, 256> kTok = [] {
    std::array<Tok, 256> t{};
    t.fill(Tok::invalid);
    t['n'] = Tok::null;
    t['t'] = t['f'] = Tok::boolean;
    t['"'] = Tok::string;
    t['['] = Tok::array;
    t['{'] = Tok::object;
    t['-'] = Tok::number;
    for (int c = '0'; c <= '9'; ++c)
      t[c] = Tok::number;
    return t;
  }();

  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

  // Whether the eight bytes at `p` are all digits, and if so their value.
  static bool eight_digits(const char* p, std::uint64_t& value) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // Each byte 0x30-0x39: high nibble 3, and adding 6 does not carry out of the low nibble.
    if ((x & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
        ((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL)
      return false;
    if constexpr (std::endian::native != std::endian::little)
      x = std::byteswap(x);
    x -= 0x3030303030303030ULL;                         // the first digit in the lowest byte
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;    // four two-digit values
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;  // two four-digit values
    value = (x * 10000 + (x >> 32)) & 0xFFFFFFFFULL;    // one eight-digit value
    return true;
  }

  // Eight bytes at a time over the bytes a string holds as they are (printable ASCII other than the
  // quotation mark and the backslash); stops at the first other byte, or where fewer than eight are left.
  void skip_plain() {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    while (e_ - p_ >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p_, 8);
      // Per byte, the high bit is set for a byte below 0x20, a quotation mark, a backslash or a byte
      // from 0x80 up. A borrow can only flag bytes above the first such byte, so the lowest flag is exact.
      const std::uint64_t special =
          ((x - ones * 0x20) | ((x ^ (ones * '"')) - ones) | ((x ^ (ones * '\\')) - ones) | x) & high;
      if (special != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          p_ += std::countr_zero(special) >> 3;
          return;
        }
        break;
      }
      p_ += 8;
    }
    while (p_ < e_ && kPlain[static_cast<unsigned char>(*p_)])
      ++p_;
  }

  // From a key's opening quotation mark to just after the colon that follows it.
  bool key_and_colon(std::string_view& key) {
    if (!read_string(key))
      return false;
    if (p_ < e_ && *p_ == ':') [[likely]] {
      ++p_;
      return true;
    }
    skip_ws();
    if (p_ == e_)
      return fail_eof("EOF while parsing an object");
    if (*p_ != ':')
      return fail_at(p_, "expected `:`");
    ++p_;
    return true;
  }

  // The rest of a string after its plain run: escapes, multi-byte characters and the faults.
  [[gnu::noinline]] bool read_string_rest(std::string_view& out, const char* start) {
    while (true) {
      if (p_ == e_)
        return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        scratch_.assign(start, p_);
        if (!read_escaped_tail())
          return false;
        out = scratch_;
        return true;
      }
      if (c < 0x20)
        return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (!utf8_char())
        return false;
      skip_plain();
    }
  }

  [[gnu::noinline, gnu::flatten]] bool build_array(boost::json::value_stack& stack, std::size_t& pairs) {
    if (!begin_array())
      return false;
    std::size_t n = 0;
    bool first = true;
    while (next_element(first)) {
      if (!build(stack, pairs))
        return false;
      ++n;
    }
    if (failed_)
      return false;
    stack.push_array(n);
    return true;
  }

  [[gnu::noinline, gnu::flatten]] bool build_object(boost::json::value_stack& stack, std::size_t& pairs) {
    if (!begin_object())
      return false;
    std::size_t n = 0;
    bool first = true;
    std::string_view key;
    while (next_key(first, key)) {
      stack.push_key(boost::json::string_view(key.data(), key.size()));
      if (!build(stack, pairs))
        return false;
      ++n;
    }
    if (failed_)
      return false;
    stack.push_object(n);
    pairs += n;
    return true;
  }

  // Numbers outside the quick forms: the full conversion.
  [[gnu::noinline]] bool read_float_slow(Number& n, const char* start) {
    n.type = Number::Type::f;
    auto r = std::from_chars(start, p_, n.f);
    if (r.ec == std::errc::result_out_of_range) {
      std::string copy(start, p_);
      n.f = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(n.f))
        return fail("number out of range");
    } else if (r.ec != std::errc()) {
      return fail("invalid number");
    }
    return true;
  }

  void skip_ws() {
    // Compact text has none: one test for the common case.
    if (p_<e_&& static_cast<unsigned char>(*p_)> ' ')
      return;
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool open() {
    if (++depth_ > max_depth_)
      return fail_at(p_, "recursion limit exceeded");
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(e_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    for (char c : word) {
      if (p_ == e_)
        return fail_eof("EOF while parsing a value");
      if (*p_ != c)
        return fail_at(p_, "expected ident");
      ++p_;
    }
    return true;
  }

  bool utf8_char() {
    auto d = base::utf8_decode_one(std::string_view(p_, static_cast<std::size_t>(e_ - p_)));
    if (!d)
      return fail_at(p_, "invalid unicode code point");
    p_ += d->length;
    return true;
  }

  bool hex4(unsigned& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == e_)
        return fail_eof("EOF while parsing a string");
      const char c = *p_;
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return fail_at(p_, "invalid escape");
      v = v * 16 + d;
      ++p_;
    }
    return true;
  }

  // From a backslash to the closing quotation mark, decoding into scratch_.
  bool read_escaped_tail() {
    while (true) {
      if (p_ == e_)
        return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (p_ == e_)
          return fail_eof("EOF while parsing a string");
        switch (*p_++) {
          case '"':
            scratch_ += '"';
            break;
          case '\\':
            scratch_ += '\\';
            break;
          case '/':
            scratch_ += '/';
            break;
          case 'b':
            scratch_ += '\b';
            break;
          case 'f':
            scratch_ += '\f';
            break;
          case 'n':
            scratch_ += '\n';
            break;
          case 'r':
            scratch_ += '\r';
            break;
          case 't':
            scratch_ += '\t';
            break;
          case 'u': {
            unsigned cp;
            if (!hex4(cp))
              return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail("lone surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return fail("lone surrogate in hex escape");
              p_ += 2;
              unsigned lo;
              if (!hex4(lo))
                return false;
              if (lo < 0xDC00 || lo > 0xDFFF)
                return fail("lone surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            base::utf8_append(scratch_, static_cast<char32_t>(cp));
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x20)
        return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        scratch_ += static_cast<char>(c);
        ++p_;
        continue;
      }
      const char* s = p_;
      if (!utf8_char())
        return false;
      scratch_.append(s, p_);
    }
  }

  [[gnu::cold, gnu::noinline]] bool fail_eof(std::string_view msg) {
    return fail_at(e_ > b_ ? e_ - 1 : nullptr, msg);
  }

  [[gnu::cold, gnu::noinline]] bool fail_at(const char* at, std::string_view msg) {
    if (failed_)
      return false;
    failed_ = true;
    line_ = 1;
    column_ = 0;
    if (at) {
      const char* line_start = b_;
      for (const char* q = b_; q < at; ++q) {
        if (*q == '\n') {
          ++line_;
          line_start = q + 1;
        }
      }
      column_ = static_cast<std::size_t>(at - line_start) + 1;
    }
    message_.assign(msg);
    return false;
  }

  const char* b_;
  const char* p_;
  const char* e_;
  std::size_t depth_ = 0;
  std::size_t max_depth_ = max_depth;
  bool failed_ = false;
  std::string message_;
  std::size_t line_ = 0, column_ = 0;
  std::string scratch_;
};

// --- parsed values -------------------------------------------------------------------------------

class ValueSource {
 public:
  static constexpr bool text = false;

  explicit ValueSource(const boost::json::value& v) : cur_(&v) {}

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

  bool fail(std::string msg) {
    if (failed_)
      return false;
    failed_ = true;
    message_ = std::move(msg);
    return false;
  }
  bool fail_here(std::string msg) { return fail(std::move(msg)); }

  const boost::json::value& current() const { return *cur_; }

  Tok peek() const {
    switch (cur_->kind()) {
      case boost::json::kind::null:
        return Tok::null;
      case boost::json::kind::bool_:
        return Tok::boolean;
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_:
        return Tok::number;
      case boost::json::kind::string:
        return Tok::string;
      case boost::json::kind::array:
        return Tok::array;
      case boost::json::kind::object:
        return Tok::object;
    }
    return Tok::invalid;
  }

  bool read_null() { return true; }
  bool read_bool(bool& v) {
    v = cur_->get_bool();
    return true;
  }
  bool read_number(Number& n) const {
    switch (cur_->kind()) {
      case boost::json::kind::int64: {
        const auto v = cur_->get_int64();
        if (v >= 0) {
          n.type = Number::Type::u;
          n.u = static_cast<std::uint64_t>(v);
        } else {
          n.type = Number::Type::i;
          n.i = v;
        }
        return true;
      }
      case boost::json::kind::uint64:
        n.type = Number::Type::u;
        n.u = cur_->get_uint64();
        return true;
      default:
        n.type = Number::Type::f;
        n.f = cur_->get_double();
        return true;
    }
  }
  bool read_string(std::string_view& out) const {
    const auto& s = cur_->get_string();
    out = std::string_view(s.data(), s.size());
    return true;
  }
  bool read_string_into(std::string& out) const {
    const auto& s = cur_->get_string();
    out.assign(s.data(), s.size());
    return true;
  }

  // Keys are visited in ascending byte order.
  bool begin_object() {
    const auto& o = cur_->get_object();
    Frame f;
    f.base = pool_.size();
    for (const auto& kv : o)
      pool_.push_back(&kv);
    std::sort(pool_.begin() + static_cast<std::ptrdiff_t>(f.base), pool_.end(), [](auto* a, auto* b) {
      return std::string_view(a->key().data(), a->key().size()) <
             std::string_view(b->key().data(), b->key().size());
    });
    f.i = f.base;
    f.end = pool_.size();
    frames_.push_back(f);
    return true;
  }

  bool next_key(bool&, std::string_view& key) {
    Frame& f = frames_.back();
    if (f.i == f.end) {
      pool_.resize(f.base);
      frames_.pop_back();
      return false;
    }
    const auto* kv = pool_[f.i++];
    key = std::string_view(kv->key().data(), kv->key().size());
    cur_ = &kv->value();
    return true;
  }

  bool begin_array() {
    Frame f;
    f.array = &cur_->get_array();
    f.i = 0;
    f.end = f.array->size();
    frames_.push_back(f);
    return true;
  }

  bool next_element(bool&) {
    Frame& f = frames_.back();
    if (f.i == f.end) {
      frames_.pop_back();
      return false;
    }
    cur_ = &(*f.array)[f.i++];
    return true;
  }

  bool skip() { return true; }

  bool capture(boost::json::value& out, Duplicates) {
    out = *cur_;
    return true;
  }

 private:
  struct Frame {
    const boost::json::array* array = nullptr;
    std::size_t i = 0, end = 0, base = 0;
  };
  const boost::json::value* cur_;
  std::vector<const boost::json::key_value_pair*> pool_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  std::string message_;
};

}  // namespace wire::detail
