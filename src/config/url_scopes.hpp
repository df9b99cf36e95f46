#pragma once
// URL scopes: the URL lists with which the HTTP fetch and opener facilities narrow what a page may
// reach. Fetch lists are URL patterns (scheme, host, port and path compared component by component,
// query and fragment free); opener lists are globs over the URL as the engine reads it (the parser's
// serialisation), and a text that does not parse is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/glob.hpp"
#include "config/permissions.hpp"

namespace config {

// A URL pattern in the style of the WHATWG URL Pattern standard, reduced to what our scopes use:
// each component is literal text with "*" wildcards. Components the pattern leaves out or writes
// empty are adjusted before compiling: query, fragment, user name and password become "*", and an
// absent path or the path "/" becomes "*". A written-out host without a port admits only the
// scheme's default port.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view pattern);
  // `url` is parsed with the browser rules (lower-cased host, IPv4 forms, default ports dropped,
  // dot segments resolved); a text that does not parse matches nothing.
  bool matches(std::string_view url) const;
  const std::string& pattern() const noexcept { return pattern_; }

 private:
  std::string pattern_;
  // protocol, username, password, hostname, port, pathname, search, hash
  std::vector<Glob> components_;
};

enum class ScopeKind : uint8_t { fetch, opener };

struct CompiledScopeEntry {
  ScopeEntry entry;
  std::optional<UrlPattern> pattern;  // fetch scopes
  std::optional<Glob> glob;           // opener scopes
};

struct UrlScope {
  ScopeKind kind = ScopeKind::fetch;
  std::vector<CompiledScopeEntry> allow;
  std::vector<CompiledScopeEntry> deny;

  static std::expected<UrlScope, std::string> compile(ScopeKind kind, const std::vector<ScopeEntry>& allow,
                                                      const std::vector<ScopeEntry>& deny);
  // Whether one allow entry (and no deny entry) admits the URL; `with` is the program an opener call
  // names, which only an entry naming that same program admits.
  bool allows(std::string_view url, std::optional<std::string_view> with = std::nullopt) const;
  bool denies(std::string_view url, std::optional<std::string_view> with = std::nullopt) const;
};

// Which matcher a facility's scopes use: the opener's globs, URL patterns for everything else.
ScopeKind scope_kind_for_facility(std::string_view prefix);

// Where the scopes point: the maker's web-application host and the loopback port of the sign-in
// page's local development server.
struct ScopeSettings {
  std::string web_host;
  uint16_t sign_in_loopback_port = 15310;
};

// The lists, in stored order.
std::vector<ScopeEntry> fetch_list(const ScopeSettings& settings);
std::vector<ScopeEntry> opener_list();
std::vector<ScopeEntry> sign_in_opener_list(const ScopeSettings& settings);

// The refusals, as pages receive them.
std::string fetch_refusal(std::string_view url);
std::string open_url_refusal(std::string_view url, std::optional<std::string_view> with);

}  // namespace config
