#include "config/url_scopes.hpp"

#include <gtest/gtest.h>

#include "config/access_check.hpp"
#include "net/url.hpp"

namespace config {
namespace {

constexpr const char* kHost = "web.example.test";

const AccessTable& table() {
  static const AccessTable t = [] {
    auto r = resolve_access_table(build_permission_tables(), application_capabilities({kHost, 15310}));
    if (!r)
      throw std::runtime_error(r.error());
    return std::move(*r);
  }();
  return t;
}

std::vector<const CommandGrant*> grants_for(const char* key, const char* window) {
  Caller caller{window, window,
                classify_origin("http://app.localhost/", default_origin_policy(std::nullopt), false)};
  auto r = check_access(table(), key, caller);
  return r ? *r : std::vector<const CommandGrant*>{};
}

TEST(FetchScope, AdmitsLoopbackAndTheListedPathsOnly) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const std::string web = std::string("https://") + kHost;
  const Case cases[] = {
      {"http://127.0.0.1:8123/global/health", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.0.0.1/", true},
      {"http://localhost:59999/a/b?c=d#e", true},
      {"http://LOCALHOST:5/x", true},
      {"http://127.1:8080/x", true},  // the same address, in a short IPv4 form
      {"https://127.0.0.1:8123/", false},
      {"https://localhost:8123/", false},
      {"http://[::1]:8123/", false},
      {"http://127.0.0.2:8123/", false},
      {"http://example.com/", false},
      {web + "/api/me", true},
      {web + "/api/me?x=1", true},
      {web + "/api/me#frag", true},
      {web + "/api/me/more", false},
      {web + "/api/me/", false},
      {web + "/api/update/check", false},
      {web + "/api/models", true},
      {web + "/api/ide/models", true},
      {web + "/api/account/status", true},
      {web + "/api/lab-compute/wallet", true},
      {web + "/api/trial/status", true},
      {web + "/api/trial/reset", true},
      {web + "/api/desktop/error-reports", true},
      {web + "/api/x/../me", true},  // dot segments are resolved before matching
      {web + ":443/api/me", true},   // the default port is no port
      {web + ":8443/api/me", false},
      {std::string("http://") + kHost + "/api/me", false},
      {std::string("https://evil.test/api/me"), false},
      {std::string("https://") + kHost + ".evil.test/api/me", false},
      {"not a url", false},
  };
  auto grants = grants_for("plugin:http|fetch", "main");
  ASSERT_EQ(grants.size(), 1u);
  for (const auto& c : cases) {
    auto r = check_fetch_url(table(), grants, c.url);
    EXPECT_EQ(r.has_value(), c.admitted) << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + c.url);
    }
  }
  // A workflow window gets the same scope; a fetch without any scoped grant admits nothing.
  EXPECT_TRUE(check_fetch_url(table(), grants_for("plugin:http|fetch", "workflow-2"), "http://127.0.0.1:1/"));
  EXPECT_FALSE(check_fetch_url(table(), {}, "http://127.0.0.1:1/"));
}

// A redirect's Location is checked where the engine would go: resolved against the URL that
// answered. "https:x" against an https URL is a relative path there, not the host "x".
TEST(FetchScope, RedirectTargetsAreCheckedWhereTheEngineGoes) {
  const std::string web = std::string("https://") + kHost;
  const struct {
    std::string from, location, resolved;
    bool admitted;
  } cases[] = {
      {web + "/api/me", std::string("https:") + kHost + "/api/models", web + "/api/" + kHost + "/api/models",
       false},
      {web + "/api/me", "https:models", web + "/api/models", true},
      {"http://127.0.0.1:8123/global/health", "http::@example.com:80/x",
       "http://127.0.0.1:8123/global/:@example.com:80/x", true},
      {"http://127.0.0.1:8123/a", "//example.com/", "http://example.com/", false},
  };
  auto grants = grants_for("plugin:http|fetch", "main");
  ASSERT_EQ(grants.size(), 1u);
  for (const auto& c : cases) {
    auto next = net::Url::parse(c.from).value().join(c.location);
    ASSERT_TRUE(next) << c.location;
    EXPECT_EQ(next->href(), c.resolved);
    EXPECT_EQ(check_fetch_url(table(), grants, next->href()).has_value(), c.admitted) << c.location;
  }
}

TEST(OpenerScope, MainWindowsOpenWebUrlsWithoutAProgram) {
  auto grants = grants_for("plugin:opener|open_url", "main");
  ASSERT_EQ(grants.size(), 1u);
  struct Case {
    const char* url;
    const char* with;
    const char* refusal;  // nullptr: admitted
  };
  const Case cases[] = {
      {"https://any.host/path?q", nullptr, nullptr},
      {"http://x", nullptr, nullptr},
      {"mailto:a@b.test", nullptr, "Not allowed to open url mailto:a@b.test"},
      {"tel:+123", nullptr, "Not allowed to open url tel:+123"},
      {"HTTPS://any.host/", nullptr, nullptr},  // the engine reads the scheme in any case
      {"file:///etc/passwd", nullptr, "Not allowed to open url file:///etc/passwd"},
      {"https://any.host/", "firefox", "Not allowed to open url https://any.host/ with firefox"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> with;
    if (c.with)
      with = c.with;
    auto r = check_open_url(table(), grants, c.url, with);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.refusal);
    } else {
      EXPECT_TRUE(r) << c.url;
    }
  }
}

TEST(OpenerScope, SignInWindowOpensOnlyItsPages) {
  auto grants = grants_for("plugin:opener|open_url", "lyceo-sign-in");
  ASSERT_EQ(grants.size(), 1u);
  const std::string web = std::string("https://") + kHost;
  const std::pair<std::string, bool> cases[] = {
      {web + "/auth/authorize?client=desktop&state=1", true},
      {web + "/auth/authorize?", true},
      {web + "/auth/authorize", false},
      {web + "/auth/logout", true},
      {web + "/auth/logout?x", false},
      {web + "/password/reset?token=1", true},
      {web + "/password/reset", false},
      {web + "/pricing", false},
      {"https://other.test/auth/logout", false},
      {"http://localhost:15310/auth/authorize?x", true},
      {"http://127.0.0.1:15310/auth/logout", true},
      {"http://127.0.0.1:15311/auth/logout", false},
      {"https://any.host/", false},
  };
  for (const auto& [url, admitted] : cases) {
    EXPECT_EQ(check_open_url(table(), grants, url, std::nullopt).has_value(), admitted) << url;
  }
}

// The opener globs judge the URL the browser will open, not the text the page wrote: each case's
// text reads, for the engine, as the URL in the comment, and that reading is what is admitted or
// refused. A text the engine cannot read at all is refused.
TEST(OpenerScope, JudgesTheUrlAsTheEngineReadsIt) {
  const std::string web = std::string("https://") + kHost;
  const struct {
    const char* window;
    std::string url;
    bool admitted;
  } cases[] = {
      // The sign-in pages, written in forms the engine reads as those pages.
      {"lyceo-sign-in", "HTTPS://WEB.EXAMPLE.TEST/auth/logout", true},
      {"lyceo-sign-in", web + ":443/auth/logout", true},
      {"lyceo-sign-in", web + "/auth/log\tout", true},
      {"lyceo-sign-in", web + "/auth/log\nout", true},
      {"lyceo-sign-in", "  " + web + "/auth/logout\x01", true},
      {"lyceo-sign-in", web + "/auth/x/../logout", true},
      {"lyceo-sign-in", web + "/auth/%2e%2e/auth/logout", true},
      {"lyceo-sign-in", web + "\\auth\\logout", true},
      {"lyceo-sign-in", "http://LOCALHOST:15310/auth/logout", true},
      {"lyceo-sign-in", "http://127.1:15310/auth/authorize?x", true},
      {"lyceo-sign-in", "http://0x7f.0.0.1:15310/password/reset?t", true},
      {"lyceo-sign-in", web + "/auth/authorize?a b", true},  // https://web.example.test/auth/authorize?a%20b
      // Texts that start like a sign-in page but go elsewhere for the engine.
      {"lyceo-sign-in", web + "\\@evil.test/auth/logout", false},  // path "/@evil.test/auth/logout"
      {"lyceo-sign-in", "https://evil.test\\@" + std::string(kHost) + "/auth/logout",
       false},                                                // host evil.test
      {"lyceo-sign-in", web + "/auth/logout/..", false},      // path "/auth/"
      {"lyceo-sign-in", web + "/auth/logout/%2e%2e", false},  // path "/auth/"
      {"lyceo-sign-in", web + ":8443/auth/logout", false},
      {"lyceo-sign-in", "http://localhost:15310:/auth/logout", false},  // does not parse
      {"lyceo-sign-in", web + "/auth/%6Cogout", false},  // percent-encoded letters stay encoded
      // The main window's web-only list.
      {"main", "http:\\\\any.host/", true},  // http://any.host/
      {"main", "\thttps://any.host/", true},
      {"main", "https://", false},                // no host: does not parse
      {"main", "https://exa mple.test/", false},  // a space in a host: does not parse
      {"main", "https://[::1/", false},           // an unclosed IPv6 host
      {"main", "https://a.test:99999/", false},   // a port out of range
      {"main", " javascript:alert(1)//https://x", false},
  };
  for (const auto& c : cases) {
    auto grants = grants_for("plugin:opener|open_url", c.window);
    ASSERT_EQ(grants.size(), 1u) << c.window;
    auto r = check_open_url(table(), grants, c.url, std::nullopt);
    EXPECT_EQ(r.has_value(), c.admitted) << c.window << ": " << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), "Not allowed to open url " + c.url);  // the refusal names the text as passed
    }
  }
}

TEST(UrlPattern, CompileRefusesSyntaxWeDoNotSupport) {
  EXPECT_FALSE(UrlPattern::compile("no-scheme"));
  EXPECT_FALSE(UrlPattern::compile("https:///path"));
  EXPECT_FALSE(UrlPattern::compile("https://host/:id"));  // a named group
  EXPECT_FALSE(UrlPattern::compile("https://host/(a|b)"));
  EXPECT_FALSE(UrlPattern::compile("https://host:abc/"));
  EXPECT_TRUE(UrlPattern::compile("https://host"));
}

TEST(UrlScope, DenyEntriesWin) {
  auto scope = UrlScope::compile(ScopeKind::opener, {{"https://*", {}}}, {{"https://bad.test/*", {}}});
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->allows("https://good.test/"));
  EXPECT_FALSE(scope->allows("https://bad.test/x"));
  auto with_app = UrlScope::compile(ScopeKind::opener, {{"https://*", std::string("viewer")}}, {});
  ASSERT_TRUE(with_app);
  EXPECT_TRUE(with_app->allows("https://a/", "viewer"));
  EXPECT_FALSE(with_app->allows("https://a/", "other"));
  EXPECT_FALSE(with_app->allows("https://a/"));
}

}  // namespace
}  // namespace config
