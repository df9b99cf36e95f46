#include "net/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <charconv>
#include <vector>

namespace net {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

UrlError err(std::string_view what, std::string_view input) {
  return UrlError{std::string("invalid URL: ") + std::string(what) + " (" + std::string(input) + ")"};
}

bool is_c0_or_space(unsigned char c) {
  return c <= 0x20;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes that RFC 3986 refuses anywhere but browsers accept (and percent-encode) in paths, queries
// and fragments; encoding them up front lets the structural parser accept the URL.
bool needs_encoding(unsigned char c) {
  if (c >= 0x80 || c < 0x20 || c == 0x7F)
    return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Trims, strips tab/newline, lower-cases the scheme, normalises special-scheme slashes and
// percent-encodes what the RFC parser would refuse. `scheme_out` receives the lower-case scheme
// (empty for a relative reference).
std::string preprocess(std::string_view input, bool relative_ok, bool base_special, std::string& scheme_out) {
  std::size_t b = 0, e = input.size();
  while (b < e && is_c0_or_space(static_cast<unsigned char>(input[b])))
    ++b;
  while (e > b && is_c0_or_space(static_cast<unsigned char>(input[e - 1])))
    --e;
  std::string s;
  s.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r')
      continue;
    s.push_back(c);
  }

  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
  scheme_out.clear();
  std::size_t colon = std::string::npos;
  if (!s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    for (std::size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == ':') {
        colon = i;
        break;
      }
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok)
        break;
    }
  }
  std::string rest;
  bool special;
  if (colon != std::string::npos) {
    for (std::size_t i = 0; i < colon; ++i)
      scheme_out.push_back(lower(s[i]));
    rest = s.substr(colon + 1);
    special = is_special_scheme(scheme_out);
  } else {
    if (!relative_ok)
      return {};
    rest = s;
    special = base_special;
  }

  if (special) {
    // Backslashes count as slashes before the query.
    std::size_t stop = rest.find_first_of("?#");
    if (stop == std::string::npos)
      stop = rest.size();
    for (std::size_t i = 0; i < stop; ++i)
      if (rest[i] == '\\')
        rest[i] = '/';
    // "http:example.com" and "http:///example.com" both name the host example.com.
    if (colon != std::string::npos && scheme_out != "file") {
      std::size_t k = 0;
      while (k < rest.size() && rest[k] == '/')
        ++k;
      rest = "//" + rest.substr(k);
    }
  }

  std::string out;
  out.reserve(scheme_out.size() + 1 + rest.size() + 16);
  if (colon != std::string::npos) {
    out += scheme_out;
    out.push_back(':');
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '%' && !(i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2]))) {
      out += "%25";
    } else if (needs_encoding(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F)
    return true;
  switch (c) {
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
    case '%':
      return true;
    default:
      return false;
  }
}

bool forbidden_host_code_point(unsigned char c) {
  // The opaque-host set: as above but '%' is allowed (it stays percent-encoded).
  return c != '%' && forbidden_domain_code_point(c);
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
  if (out.empty())
    return std::unexpected(err("empty host", domain));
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
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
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

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  return parse_ipv4_number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<uint16_t, 8> p{};
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of two or more zero pieces is compressed.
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

// Removes "." and ".." segments (also their percent-encoded forms) from an absolute path.
std::string remove_dot_segments(std::string_view path, bool special) {
  auto is_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
  auto is_dotdot = [&](std::string_view s) {
    if (s.size() < 2)
      return false;
    std::string l;
    for (char c : s)
      l.push_back(lower(c));
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
  };
  if (path.empty())
    return special ? "/" : "";
  if (path[0] != '/')
    return std::string(path);
  std::vector<std::string_view> out;
  std::size_t i = 1;
  bool trailing_slash = false;
  while (true) {
    std::size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    bool last = (j == std::string_view::npos);
    if (is_dotdot(seg)) {
      if (!out.empty())
        out.pop_back();
      trailing_slash = true;
    } else if (is_dot(seg)) {
      trailing_slash = true;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last)
      break;
    i = j + 1;
  }
  std::string result;
  for (auto seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (trailing_slash || result.empty())
    result.push_back('/');
  return result;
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
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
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
  if (input.starts_with("[")) {
    if (!input.ends_with("]"))
      return std::unexpected(err("unterminated IPv6 address", input));
    auto a = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!a)
      return std::unexpected(err("invalid IPv6 address", input));
    return serialize_ipv6(a->to_bytes());
  }
  std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii)
    return std::unexpected(ascii.error());
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c))
      return std::unexpected(err("forbidden host code point", input));
  auto v4 = parse_ipv4(*ascii);
  if (!v4)
    return std::unexpected(v4.error());
  if (*v4)
    return serialize_ipv4(**v4);
  return *ascii;
}

namespace {

// The five components of an already preprocessed URL text.
struct Split {
  std::string scheme;
  bool has_authority = false;
  std::string authority, path;
  std::optional<std::string> query, fragment;
};

Split split(std::string_view s, bool with_scheme) {
  Split out;
  if (with_scheme) {
    std::size_t colon = s.find(':');
    out.scheme = std::string(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    out.has_authority = true;
    s.remove_prefix(2);
    std::size_t slash = s.find('/');
    out.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  out.path = std::string(s);
  return out;
}

std::string compose(const Split& p) {
  std::string out;
  if (!p.scheme.empty())
    out += p.scheme + ":";
  if (p.has_authority)
    out += "//" + p.authority;
  out += p.path;
  if (p.query)
    out += "?" + *p.query;
  if (p.fragment)
    out += "#" + *p.fragment;
  return out;
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  std::string scheme;
  std::string text = preprocess(input, false, false, scheme);
  if (scheme.empty())
    return std::unexpected(err("relative URL without a base", input));
  Split parts = split(text, true);

  Url url;
  url.scheme_ = scheme;
  bool special = is_special_scheme(scheme);
  if (parts.has_authority) {
    std::string_view auth = parts.authority;
    bool has_userinfo = false;
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      has_userinfo = true;
      std::string_view info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      std::size_t colon = info.find(':');
      url.username_ = std::string(info.substr(0, colon));
      if (colon != std::string_view::npos)
        url.password_ = std::string(info.substr(colon + 1));
    }
    std::string_view raw_host = auth, raw_port;
    bool has_port = false;
    if (auth.starts_with("[")) {
      std::size_t close = auth.find(']');
      if (close == std::string_view::npos)
        return std::unexpected(err("unterminated IPv6 address", input));
      raw_host = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':')
          return std::unexpected(err("junk after IPv6 address", input));
        has_port = true;
        raw_port = after.substr(1);
      }
    } else {
      std::size_t colon = auth.rfind(':');
      if (colon != std::string_view::npos) {
        has_port = true;
        raw_port = auth.substr(colon + 1);
        raw_host = auth.substr(0, colon);
      }
    }

    if (raw_host.starts_with("[")) {
      auto a = boost::urls::parse_ipv6_address(raw_host.substr(1, raw_host.size() - 2));
      if (!a)
        return std::unexpected(err("invalid IPv6 address", input));
      url.host_ = serialize_ipv6(a->to_bytes());
      url.host_kind_ = HostKind::ipv6;
    } else if (raw_host.empty()) {
      if (special && scheme != "file")
        return std::unexpected(err("empty host", input));
      url.host_kind_ = HostKind::empty;
    } else if (special) {
      auto h = parse_special_host(raw_host);
      if (!h)
        return std::unexpected(err(h.error().message, input));
      url.host_ = *h;
      url.host_kind_ = parse_ipv4(url.host_).value_or(std::nullopt) ? HostKind::ipv4 : HostKind::domain;
      if (scheme == "file" && url.host_ == "localhost") {
        url.host_.clear();
        url.host_kind_ = HostKind::empty;
      }
    } else {
      for (unsigned char c : raw_host)
        if (forbidden_host_code_point(c))
          return std::unexpected(err("forbidden host code point", input));
      url.host_ = std::string(raw_host);
      url.host_kind_ = HostKind::domain;
    }
    if (has_port && !raw_port.empty()) {
      uint32_t v = 0;
      for (char c : raw_port) {
        if (c < '0' || c > '9')
          return std::unexpected(err("invalid port", input));
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535)
          return std::unexpected(err("port out of range", input));
      }
      if (default_port(scheme) != static_cast<uint16_t>(v))
        url.port_ = static_cast<uint16_t>(v);
    }
    if (url.host_kind_ == HostKind::empty && (has_userinfo || url.port_))
      return std::unexpected(err("credentials or port without a host", input));
  } else if (special && scheme != "file") {
    return std::unexpected(err("missing host", input));
  }
  if (parts.has_authority || special)
    url.path_ = remove_dot_segments(parts.path, special);
  else
    url.path_ = parts.path;
  url.query_ = std::move(parts.query);
  url.fragment_ = std::move(parts.fragment);
  return url;
}

std::expected<Url, UrlError> Url::join(std::string_view reference) const {
  std::string scheme;
  std::string ref_text = preprocess(reference, true, is_special(), scheme);
  if (!scheme.empty())
    return Url::parse(reference);
  Split ref = split(ref_text, false);
  Split base = split(href(), true);
  Split out;
  out.scheme = base.scheme;
  if (ref.has_authority) {
    out.has_authority = true;
    out.authority = ref.authority;
    out.path = ref.path;
    out.query = ref.query;
  } else {
    out.has_authority = base.has_authority;
    out.authority = base.authority;
    if (ref.path.empty()) {
      out.path = base.path;
      out.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path.starts_with("/")) {
        out.path = ref.path;
      } else if (base.has_authority && base.path.empty()) {
        out.path = "/" + ref.path;
      } else {
        std::size_t slash = base.path.rfind('/');
        out.path = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
      }
      out.query = ref.query;
    }
  }
  out.fragment = ref.fragment;
  return Url::parse(compose(out));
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

}  // namespace net
