#pragma once
// URLs as browsers read them. One parser, the browsers' own state machine over the input, reads
// every URL the shell compares or fetches, so a check made here and the page's engine never
// disagree about where a URL points: lower-cased schemes, special-scheme slashes and backslashes,
// default ports counting as absent, domain hosts lower-cased and mapped through IDNA, IPv4 hosts in
// any of the number forms ("127.1", "0x7f.1", "017700000001"), bracketed IPv6, dot segments removed,
// the drive-letter forms of file URLs, and relative references against a base.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct UrlRecord;

enum class HostKind {
  none,    // no authority at all ("mailto:x", "data:...")
  domain,  // a registered name, ASCII after IDNA (special schemes) or kept as written (others)
  ipv4,
  ipv6,
  empty,  // an empty authority: "foo://", and a file URL on this machine ("file:///x")
};

struct UrlError {
  std::string message;  // "invalid URL: ..." style, for logs; callers use their own texts
};

// A scheme/host/port triple, or an opaque origin ("null") for everything that is not a
// special non-file URL.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;               // serialised host (IPv6 in brackets)
  std::optional<uint16_t> port;   // absent when it is the scheme's default
  std::string serialize() const;  // "https://host:port" or "null"
  friend bool operator==(const Origin&, const Origin&) = default;
};

bool is_special_scheme(std::string_view lower_scheme) noexcept;
// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<uint16_t> default_port(std::string_view lower_scheme) noexcept;
// A port as the client's and the development hosts' overrides write it ("host:port:..."): one to five
// digits naming 1 to 65535, nothing else.
std::optional<uint16_t> parse_port(std::string_view digits) noexcept;

class Url {
 public:
  // Parses an absolute URL. Surrounding C0 controls and spaces are trimmed, tabs and newlines
  // removed, as browsers do.
  static std::expected<Url, UrlError> parse(std::string_view input);

  // Resolves a reference (absolute or relative) against this URL, as a page's engine resolves it
  // against the document's URL: "/global/health" keeps scheme, host and port and replaces path,
  // query and fragment; "http:x" against an http base is relative too.
  std::expected<Url, UrlError> join(std::string_view reference) const;

  const std::string& scheme() const noexcept { return scheme_; }      // lower case, no ':'
  const std::string& username() const noexcept { return username_; }  // percent-encoded
  const std::string& password() const noexcept { return password_; }  // percent-encoded
  HostKind host_kind() const noexcept { return host_kind_; }
  // Serialised host: lower-case ASCII domain, dotted IPv4, "[v6]"; empty when there is none.
  const std::string& host() const noexcept { return host_; }
  // Host without the IPv6 brackets (what a resolver or a socket wants).
  std::string host_unbracketed() const;
  // Explicit port; absent when not written or when it equals the scheme's default.
  std::optional<uint16_t> port() const noexcept { return port_; }
  std::optional<uint16_t> port_or_default() const noexcept;
  const std::string& path() const noexcept { return path_; }  // percent-encoded
  // "mailto:x", "data:...": the path is one opaque string rather than "/"-separated segments.
  bool has_opaque_path() const noexcept { return opaque_path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }  // without '#'

  bool is_special() const noexcept { return is_special_scheme(scheme_); }
  Origin origin() const;
  // The whole URL, serialised.
  std::string href() const;
  // Path plus "?query": the request target of an HTTP request.
  std::string path_and_query() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  static Url from_record(UrlRecord&& record);

  std::string scheme_, username_, password_, host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_, fragment_;
};

// Host parsing on its own (used for Host headers and scopes): the domain-to-ASCII, forbidden code
// point and IPv4 rules of special schemes. Returns the serialised host.
std::expected<std::string, UrlError> parse_special_host(std::string_view input);

// WHATWG IPv4 number forms: nullopt when the text is not an IPv4 address at all (not ending in a
// number), an error when it ends in a number but is not a valid address ("1.2.3.256").
std::expected<std::optional<uint32_t>, UrlError> parse_ipv4(std::string_view host);

// "localhost" in any letter case, 127.0.0.0/8, or [::1].
bool is_loopback_host(const Url& url) noexcept;

// Appends `text` as application/x-www-form-urlencoded, byte by byte: letters, digits, "*", "-", "."
// and "_" as they are, a space as "+", every other byte as "%" and two upper-case hex digits.
void append_form_encoded(std::string& out, std::string_view text);

}  // namespace net
