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
      {"HTTPS://any.host/", nullptr, "Not allowed to open url HTTPS://any.host/"},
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
