#include "base/text.hpp"

#include <algorithm>
#include <utility>

namespace base {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}
bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the maximal invalid subpart at the start of `text` (at least 1), per the usual
// "substitution of maximal subparts" practice: a truncated but so-far-valid sequence counts as one.
std::size_t invalid_prefix_length(std::string_view text) {
  unsigned char b0 = byte_at(text, 0);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && i < text.size(); ++i) {
    unsigned char b = byte_at(text, i);
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b))
      break;
  }
  return i;
}
}  // namespace

std::optional<DecodedChar> utf8_decode_one(std::string_view text) noexcept {
  if (text.empty())
    return std::nullopt;
  unsigned char b0 = byte_at(text, 0);
  if (b0 < 0x80)
    return DecodedChar{b0, 1};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() < need + 1)
    return std::nullopt;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = byte_at(text, i);
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b))
      return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return DecodedChar{cp, need + 1};
}

std::size_t utf8_valid_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    if (byte_at(text, i) < 0x80) {
      ++i;
      continue;
    }
    auto d = utf8_decode_one(text.substr(i));
    if (!d)
      return i;
    i += d->length;
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t valid = utf8_valid_prefix(bytes.substr(i));
    out.append(bytes.substr(i, valid));
    i += valid;
    if (i < bytes.size()) {
      utf8_append(out, kReplacement);
      i += invalid_prefix_length(bytes.substr(i));
    }
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_length(std::string_view text) noexcept {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string_view utf8_truncate(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes)
    return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(byte_at(text, end)))
    --end;
  return text.substr(0, end);
}

namespace {

// The bytes and UTF-16 units of the character (or invalid byte) at the start of `text`.
std::pair<std::size_t, std::size_t> utf16_step(std::string_view text) noexcept {
  const auto c = utf8_decode_one(text);
  if (!c)
    return {1, 1};
  return {c->length, c->code_point >= 0x10000 ? 2 : 1};
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) noexcept {
  std::size_t units = 0;
  while (!utf8.empty()) {
    const auto [bytes, count] = utf16_step(utf8);
    units += count;
    utf8.remove_prefix(bytes);
  }
  return units;
}

std::string_view utf16_prefix(std::string_view utf8, std::size_t units) noexcept {
  std::size_t at = 0;
  std::size_t used = 0;
  while (at < utf8.size()) {
    const auto [bytes, count] = utf16_step(utf8.substr(at));
    if (used + count > units)
      break;
    used += count;
    at += bytes;
  }
  return utf8.substr(0, at);
}

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = utf8_decode_one(text.substr(i));
    if (!d || !is_unicode_white_space(d->code_point))
      break;
    i += d->length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(byte_at(text, start)) && end - start < 4)
      --start;
    auto d = utf8_decode_one(text.substr(start, end - start));
    if (!d || d->length != end - start || !is_unicode_white_space(d->code_point))
      break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept {
  return trim_end(trim_start(text));
}

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

bool starts_with_ascii_icase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = upper(c);
  return out;
}

std::string camel_to_snake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (is_upper(name[i]) && i > 0)
      out.push_back('_');
    out.push_back(lower(name[i]));
  }
  return out;
}

std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool capitalize = false;
  for (char c : name) {
    if (c == '_') {
      capitalize = true;
    } else if (capitalize) {
      out.push_back(upper(c));
      capitalize = false;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string snake_to_kebab(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string rename_field(std::string_view name, CaseRule rule) {
  switch (rule) {
    case CaseRule::none:
    case CaseRule::lower:
    case CaseRule::snake:
      return std::string(name);
    case CaseRule::upper:
    case CaseRule::screaming_snake:
      return ascii_upper(name);
    case CaseRule::pascal: {
      std::string out = snake_to_camel(name);
      if (!out.empty())
        out[0] = upper(out[0]);
      return out;
    }
    case CaseRule::camel:
      return snake_to_camel(name);
    case CaseRule::kebab:
      return snake_to_kebab(name);
    case CaseRule::screaming_kebab:
      return ascii_upper(snake_to_kebab(name));
  }
  return std::string(name);
}

std::string rename_variant(std::string_view name, CaseRule rule) {
  switch (rule) {
    case CaseRule::none:
    case CaseRule::pascal:
      return std::string(name);
    case CaseRule::lower:
      return ascii_lower(name);
    case CaseRule::upper:
      return ascii_upper(name);
    case CaseRule::camel: {
      std::string out(name);
      if (!out.empty())
        out[0] = lower(out[0]);
      return out;
    }
    case CaseRule::snake:
      return camel_to_snake(name);
    case CaseRule::screaming_snake:
      return ascii_upper(camel_to_snake(name));
    case CaseRule::kebab:
      return snake_to_kebab(camel_to_snake(name));
    case CaseRule::screaming_kebab:
      return ascii_upper(snake_to_kebab(camel_to_snake(name)));
  }
  return std::string(name);
}

}  // namespace base
