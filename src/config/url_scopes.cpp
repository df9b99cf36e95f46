#include "config/url_scopes.hpp"

#include <array>

#include "base/text.hpp"
#include "net/url.hpp"

namespace config {

namespace {

enum Component { protocol, username, password, hostname, port, pathname, search, hash, component_count };

// Syntax of the standard that our patterns do not use (groups, modifiers, named parts, classes). A
// pattern that holds any of it is refused at build rather than matched with a different meaning.
bool uses_unsupported_syntax(std::string_view part) {
  return part.find_first_of("(){}+?[]\\") != std::string_view::npos;
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid URL pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  std::array<std::string, component_count> parts;
  std::array<bool, component_count> given{};

  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return fail("no scheme");
  parts[protocol] = base::ascii_lower(text.substr(0, scheme_end));
  given[protocol] = true;
  std::string_view rest = text.substr(scheme_end + 3);

  size_t hash_at = rest.find('#');
  if (hash_at != std::string_view::npos) {
    parts[hash] = std::string(rest.substr(hash_at + 1));
    given[hash] = true;
    rest = rest.substr(0, hash_at);
  }
  size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    parts[search] = std::string(rest.substr(query_at + 1));
    given[search] = true;
    rest = rest.substr(0, query_at);
  }
  size_t path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  if (path_at != std::string_view::npos) {
    parts[pathname] = std::string(rest.substr(path_at));
    given[pathname] = true;
  }
  if (authority.find('@') != std::string_view::npos)
    return fail("user info is not supported");
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    parts[port] = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    if (parts[port] != "*" && parts[port].find_first_not_of("0123456789") != std::string::npos) {
      return fail("bad port");
    }
  }
  if (authority.empty())
    return fail("no host");
  parts[hostname] = base::ascii_lower(authority);
  given[hostname] = true;

  // The adjustments the fetch facility makes before compiling.
  if (!given[search] || parts[search].empty())
    parts[search] = "*";
  if (!given[hash] || parts[hash].empty())
    parts[hash] = "*";
  if (!given[pathname] || parts[pathname].empty() || parts[pathname] == "/")
    parts[pathname] = "*";
  parts[username] = "*";
  parts[password] = "*";
  // A port the scheme uses by default reads as no port, as it does in a parsed URL.
  if (auto def = net::default_port(parts[protocol]); def && parts[port] == std::to_string(*def)) {
    parts[port].clear();
  }

  UrlPattern pattern;
  pattern.pattern_ = std::string(text);
  for (int c = 0; c < component_count; ++c) {
    // In the standard a ":" starts a named group outside the scheme and port.
    bool named_group = c >= pathname && parts[c].find(':') != std::string::npos;
    if (uses_unsupported_syntax(parts[c]) || named_group)
      return fail("unsupported pattern syntax");
    auto glob = Glob::compile(parts[c]);
    if (!glob)
      return fail(glob.error());
    pattern.components_.push_back(std::move(*glob));
  }
  return pattern;
}

bool UrlPattern::matches(std::string_view text) const {
  auto url = net::Url::parse(text);
  if (!url)
    return false;
  const std::string port_text = url->port() ? std::to_string(*url->port()) : std::string();
  const std::array<std::string_view, component_count> values = {
      url->scheme(),
      url->username(),
      url->password(),
      url->host(),
      port_text,
      url->path(),
      url->query() ? std::string_view(*url->query()) : std::string_view(),
      url->fragment() ? std::string_view(*url->fragment()) : std::string_view(),
  };
  for (int c = 0; c < component_count; ++c) {
    if (!components_[c].matches(values[c]))
      return false;
  }
  return true;
}

std::expected<UrlScope, std::string> UrlScope::compile(ScopeKind kind, const std::vector<ScopeEntry>& allow,
                                                       const std::vector<ScopeEntry>& deny) {
  UrlScope scope;
  scope.kind = kind;
  auto compile_list = [&](const std::vector<ScopeEntry>& entries,
                          std::vector<CompiledScopeEntry>& out) -> std::expected<void, std::string> {
    for (const ScopeEntry& e : entries) {
      CompiledScopeEntry compiled{e, std::nullopt, std::nullopt};
      if (kind == ScopeKind::fetch) {
        auto p = UrlPattern::compile(e.url);
        if (!p)
          return std::unexpected(p.error());
        compiled.pattern = std::move(*p);
      } else {
        auto g = Glob::compile(e.url);
        if (!g)
          return std::unexpected(g.error());
        compiled.glob = std::move(*g);
      }
      out.push_back(std::move(compiled));
    }
    return {};
  };
  if (auto r = compile_list(allow, scope.allow); !r)
    return std::unexpected(r.error());
  if (auto r = compile_list(deny, scope.deny); !r)
    return std::unexpected(r.error());
  return scope;
}

namespace {

// What an opener glob is matched against: the URL as the engine reads it, serialised, so that
// letter case, default ports, backslashes, tabs and newlines, dot segments and the like cannot make
// the text say one thing to the glob and another to the browser that opens it. A text that does not
// parse as a URL has no reading and matches nothing.
std::optional<std::string> opener_reading(ScopeKind kind, std::string_view url) {
  if (kind != ScopeKind::opener)
    return std::nullopt;
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return std::nullopt;
  return parsed->href();
}

bool entry_matches(const CompiledScopeEntry& e, std::string_view url, const std::optional<std::string>& href,
                   std::optional<std::string_view> with) {
  // An entry that names no program admits only calls that name none.
  if (e.entry.app.has_value() != with.has_value())
    return false;
  if (with && *e.entry.app != *with)
    return false;
  if (e.pattern)
    return e.pattern->matches(url);
  return e.glob && href && e.glob->matches(*href);
}

bool any_matches(const std::vector<CompiledScopeEntry>& entries, std::string_view url,
                 const std::optional<std::string>& href, std::optional<std::string_view> with) {
  for (const auto& e : entries) {
    if (entry_matches(e, url, href, with))
      return true;
  }
  return false;
}

}  // namespace

bool UrlScope::allows(std::string_view url, std::optional<std::string_view> with) const {
  const auto href = opener_reading(kind, url);
  return !any_matches(deny, url, href, with) && any_matches(allow, url, href, with);
}

bool UrlScope::denies(std::string_view url, std::optional<std::string_view> with) const {
  return any_matches(deny, url, opener_reading(kind, url), with);
}

ScopeKind scope_kind_for_facility(std::string_view prefix) {
  return prefix == "opener" ? ScopeKind::opener : ScopeKind::fetch;
}

std::vector<ScopeEntry> fetch_list(const ScopeSettings& s) {
  std::vector<ScopeEntry> list = {{"http://127.0.0.1:*/*", {}}, {"http://localhost:*/*", {}}};
  for (const char* path :
       {"/api/ide/models", "/api/models", "/api/account/status", "/api/me", "/api/lab-compute/wallet",
        "/api/trial/status", "/api/trial/reset", "/api/desktop/error-reports"}) {
    list.push_back({"https://" + s.web_host + path, {}});
  }
  return list;
}

std::vector<ScopeEntry> opener_list() {
  return {{"http://*", {}}, {"https://*", {}}};
}

std::vector<ScopeEntry> sign_in_opener_list(const ScopeSettings& s) {
  const std::string port = std::to_string(s.sign_in_loopback_port);
  std::vector<std::string> origins = {"https://" + s.web_host, "http://localhost:" + port,
                                      "http://127.0.0.1:" + port};
  std::vector<ScopeEntry> list;
  for (const std::string& origin : origins) {
    list.push_back({origin + "/auth/authorize[?]*", {}});
    list.push_back({origin + "/auth/logout", {}});
    list.push_back({origin + "/password/reset[?]*", {}});
  }
  return list;
}

std::string fetch_refusal(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

std::string open_url_refusal(std::string_view url, std::optional<std::string_view> with) {
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) {
    text += " with ";
    text += *with;
  }
  return text;
}

}  // namespace config
