#include "net/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <vector>

#include "base/late_library.hpp"
#include "base/text.hpp"

namespace net {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

constexpr std::string_view kErrorPrefix = "invalid URL: ";

UrlError err(std::string_view what, std::string_view input) {
  return UrlError{std::string(kErrorPrefix) + std::string(what) + " (" + std::string(input) + ")"};
}

// A host's error inside a whole URL's: the host's own text keeps its detail, the URL's prefix stands once.
std::string_view host_failure(const UrlError& e) {
  std::string_view text = e.message;
  if (text.starts_with(kErrorPrefix))
    text.remove_prefix(kErrorPrefix.size());
  return text;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(
          static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The sets of bytes each component writes percent-encoded. Bytes of multi-byte UTF-8 sequences
// are always encoded, so encoding byte by byte is the same as encoding code points. A '%' is never
// encoded: what is already escaped stays as written.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E)
    return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (unsigned char c : domain)
    if (c >= 0x80)
      ascii = false;
  std::string lowered;
  lowered.reserve(domain.size());
  for (char c : domain)
    lowered.push_back(lower(c));
  bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  if (ascii && !punycode)
    return lowered;

  // The Unicode library is opened on first use: without it no international name can be read.
  if (base::late::unavailable(base::late::Library::icu_uc))
    return std::unexpected(err("IDNA unavailable", domain));
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna = [] {
    UErrorCode st = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &st);
  }();
  if (idna == nullptr)
    return std::unexpected(err("IDNA unavailable", domain));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status))
    return std::unexpected(err("IDNA failure", domain));
  // Browsers run IDNA with hyphen checks and DNS length checks off.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                           UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if ((info.errors & ~ignored) != 0)
    return std::unexpected(err("invalid international domain", domain));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One IPv4 part in decimal, octal ("0" prefix) or hex ("0x" prefix).
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty())
    return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = base::hex_digit_value(c);
    } else {
      return std::nullopt;
    }
    if (d >= radix)
      return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFFFull)
      v = 0xFFFFFFFFFFull;  // saturate; anything this big is refused anyway
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  return parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int group = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return std::nullopt;
    p += 2;
    ++group;
    compress = group;
  }
  while (at(p) != -1) {
    if (group == 8)
      return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1)
        return std::nullopt;
      ++p;
      ++group;
      compress = group;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(base::hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0)
        return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (group > 6)
        return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p))))
          return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (v4 == -1)
            v4 = number;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + number;
          if (v4 > 255)
            return std::nullopt;
          ++p;
        }
        address[group] = static_cast<uint16_t>(address[group] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++group;
      }
      if (numbers_seen != 4)
        return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1)
        return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[group] = static_cast<uint16_t>(value);
    ++group;
  }
  if (compress != -1) {
    int swaps = group - compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& p) {
  // The first longest run of two or more zero groups is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (p[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && p[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, p[i], 16);
    out.append(buf, r.ptr);
    if (i != 7)
      out.push_back(':');
  }
  out.push_back(']');
  return out;
}

}  // namespace

struct UrlHost {
  HostKind kind = HostKind::none;
  std::string text;
};

namespace {

std::expected<UrlHost, UrlError> parse_host(std::string_view input, bool special) {
  if (input.starts_with("[")) {
    if (!input.ends_with("]") || input.size() < 2)
      return std::unexpected(err("unterminated IPv6 address", input));
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a)
      return std::unexpected(err("invalid IPv6 address", input));
    return UrlHost{HostKind::ipv6, serialize_ipv6(*a)};
  }
  if (!special) {
    // An opaque host: kept as written, with controls and non-ASCII percent-encoded.
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host_code_point(c))
        return std::unexpected(err("forbidden host code point", input));
      append_encoded(out, c, EncodeSet::c0);
    }
    return UrlHost{out.empty() ? HostKind::empty : HostKind::domain, out};
  }
  if (input.empty())
    return std::unexpected(err("empty host", input));
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii)
    return std::unexpected(ascii.error());
  if (ascii->empty())
    return std::unexpected(err("empty host", input));
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c))
      return std::unexpected(err("forbidden host code point", input));
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4)
      return std::unexpected(v4.error());
    return UrlHost{HostKind::ipv4, serialize_ipv4(**v4)};
  }
  return UrlHost{HostKind::domain, std::move(*ascii)};
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
    return false;
  if (s.size() == 2)
    return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || ieq(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// A URL while it is being parsed: the path as its segments.
struct UrlRecord {
  std::string scheme, username, password;
  UrlHost host;
  std::optional<uint16_t> port;
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query, fragment;

  bool special() const { return is_special_scheme(scheme); }
  void shorten() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty())
      path.pop_back();
  }
};

namespace {

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The browsers' URL parser: one pass over the input, with an optional base for relative
// references. Any input a browser would refuse is refused here too.
std::expected<UrlRecord, UrlError> basic_parse(std::string_view raw, const UrlRecord* base) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20)
    ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20)
    --e;
  std::string in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r')
      in.push_back(raw[i]);

  auto fail = [&](std::string_view what) { return std::unexpected(err(what, raw)); };
  UrlRecord url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = in.size();
  auto remaining = [&](std::size_t p) -> std::string_view {
    return p + 1 <= n ? std::string_view(in).substr(p + 1) : std::string_view();
  };

  // `p` may step back one before the start; it is then advanced to 0 by the loop.
  for (std::ptrdiff_t p = 0;; ++p) {
    const bool eof = p >= static_cast<std::ptrdiff_t>(n);
    const char c = eof ? '\0' : in[static_cast<std::size_t>(p)];
    const std::size_t up = static_cast<std::size_t>(p);
    switch (state) {
      case State::scheme_start:
        if (!eof && is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(c));
        } else if (!eof && c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining(up).starts_with("/")) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base == nullptr || (base->opaque && (eof || c != '#')))
          return fail("relative URL without a base");
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (!eof && c == '/' && remaining(up).starts_with("/")) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (!eof && c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (!eof && (c == '/' || (url.special() && c == '\\'))) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (!eof) {
            url.query.reset();
            url.shorten();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && !eof && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (!eof && c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (!eof && c == '/' && remaining(up).starts_with("/")) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (!eof && c == '@') {
          if (at_sign_seen)
            buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(bc),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty())
            return fail("credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty())
            return fail("empty host");
          auto h = parse_host(buffer, url.special());
          if (!h)
            return fail(host_failure(h.error()));
          url.host = std::move(*h);
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty())
            return fail("empty host");
          auto h = parse_host(buffer, url.special());
          if (!h)
            return fail(host_failure(h.error()));
          url.host = std::move(*h);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[')
            inside_brackets = true;
          if (c == ']')
            inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (!eof && is_digit(c)) {
          buffer.push_back(c);
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<uint32_t>(d - '0');
              if (v > 65535)
                return fail("port out of range");
            }
            if (default_port(url.scheme) == static_cast<uint16_t>(v))
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(v);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = UrlHost{HostKind::empty, {}};
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (!eof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(up)))
              url.shorten();
            else
              url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(eof ? std::string_view()
                                                      : std::string_view(in).substr(up)) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment, not a host.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = UrlHost{HostKind::empty, {}};
            state = State::path_start;
          } else {
            auto h = parse_host(buffer, true);
            if (!h)
              return fail(host_failure(h.error()));
            if (h->text == "localhost")
              *h = UrlHost{HostKind::empty, {}};
            url.host = std::move(*h);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (eof || (c != '/' && c != '\\'))
            --p;
        } else if (!eof && c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/')
            --p;
        }
        break;

      case State::path: {
        const bool slash = !eof && (c == '/' || (url.special() && c == '\\'));
        if (eof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            url.shorten();
            if (!slash)
              url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash)
              url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (!eof && c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (!eof) {
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0);
        }
        break;

      case State::query:
        if (eof || c == '#') {
          const EncodeSet set = url.special() ? EncodeSet::special_query : EncodeSet::query;
          for (char qc : buffer)
            append_encoded(*url.query, static_cast<unsigned char>(qc), set);
          buffer.clear();
          if (!eof) {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::fragment:
        if (!eof)
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    if (eof && p >= static_cast<std::ptrdiff_t>(n))
      break;
  }
  return url;
}

}  // namespace

bool is_special_scheme(std::string_view s) noexcept {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view s) noexcept {
  if (s == "http" || s == "ws")
    return 80;
  if (s == "https" || s == "wss")
    return 443;
  if (s == "ftp")
    return 21;
  return std::nullopt;
}

std::optional<uint16_t> parse_port(std::string_view digits) noexcept {
  if (digits.empty() || digits.size() > 5)
    return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string Origin::serialize() const {
  if (opaque)
    return "null";
  std::string out = scheme + "://" + host;
  if (port)
    out += ":" + std::to_string(*port);
  return out;
}

std::expected<std::optional<uint32_t>, UrlError> parse_ipv4(std::string_view host) {
  if (host.empty() || !ends_in_number(host))
    return std::optional<uint32_t>{};
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::unexpected(err("too many IPv4 parts", host));
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n)
      return std::unexpected(err("invalid IPv4 number", host));
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255)
      return std::unexpected(err("IPv4 part out of range", host));
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit)
    return std::unexpected(err("IPv4 address out of range", host));
  uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    ipv4 += nums[i] << (8 * (3 - i));
  return std::optional<uint32_t>{static_cast<uint32_t>(ipv4)};
}

std::expected<std::string, UrlError> parse_special_host(std::string_view input) {
  auto h = parse_host(input, true);
  if (!h)
    return std::unexpected(h.error());
  return std::move(h->text);
}

Url Url::from_record(UrlRecord&& r) {
  Url url;
  url.scheme_ = std::move(r.scheme);
  url.username_ = std::move(r.username);
  url.password_ = std::move(r.password);
  url.host_kind_ = r.host.kind;
  url.host_ = std::move(r.host.text);
  url.port_ = r.port;
  url.opaque_path_ = r.opaque;
  if (r.opaque) {
    url.path_ = std::move(r.opaque_path);
  } else {
    for (const std::string& seg : r.path) {
      url.path_.push_back('/');
      url.path_ += seg;
    }
  }
  url.query_ = std::move(r.query);
  url.fragment_ = std::move(r.fragment);
  return url;
}

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  auto r = basic_parse(input, nullptr);
  if (!r)
    return std::unexpected(r.error());
  return from_record(std::move(*r));
}

std::expected<Url, UrlError> Url::join(std::string_view reference) const {
  UrlRecord base;
  base.scheme = scheme_;
  base.username = username_;
  base.password = password_;
  base.host = UrlHost{host_kind_, host_};
  base.port = port_;
  base.opaque = opaque_path_;
  if (opaque_path_) {
    base.opaque_path = path_;
  } else if (!path_.empty()) {
    std::string_view rest = std::string_view(path_).substr(1);
    while (true) {
      std::size_t slash = rest.find('/');
      base.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos)
        break;
      rest.remove_prefix(slash + 1);
    }
  }
  base.query = query_;
  base.fragment = fragment_;
  auto r = basic_parse(reference, &base);
  if (!r)
    return std::unexpected(r.error());
  return from_record(std::move(*r));
}

std::string Url::host_unbracketed() const {
  if (host_kind_ == HostKind::ipv6 && host_.size() >= 2)
    return host_.substr(1, host_.size() - 2);
  return host_;
}

std::optional<uint16_t> Url::port_or_default() const noexcept {
  if (port_)
    return port_;
  return default_port(scheme_);
}

Origin Url::origin() const {
  Origin o;
  if (!is_special() || scheme_ == "file")
    return o;
  o.opaque = false;
  o.scheme = scheme_;
  o.host = host_;
  o.port = port_;
  return o;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty())
        out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_)
      out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without the marker the path's empty first segment would read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_)
    out += "?" + *query_;
  if (fragment_)
    out += "#" + *fragment_;
  return out;
}

std::string Url::path_and_query() const {
  std::string out = path_.empty() ? "/" : path_;
  if (query_)
    out += "?" + *query_;
  return out;
}

bool is_loopback_host(const Url& url) noexcept {
  switch (url.host_kind()) {
    case HostKind::domain: {
      std::string_view h = url.host();
      if (h.size() != 9)
        return false;
      std::string l;
      for (char c : h)
        l.push_back(lower(c));
      return l == "localhost";
    }
    case HostKind::ipv4:
      return url.host().starts_with("127.");
    case HostKind::ipv6:
      return url.host() == "[::1]";
    default:
      return false;
  }
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace net
