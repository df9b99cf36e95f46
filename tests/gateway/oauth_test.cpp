// The start of a browser sign-in: the attempt's random values and the web application's start address.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/oauth.hpp"

namespace {

namespace oauth = lyceo_gateway::oauth;
using oauth::LyceoProvider;

bool is_base64url_text(std::string_view text) {
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

TEST(CodeVerifier, Is43UrlSafeCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto v = oauth::new_code_verifier();
    ASSERT_TRUE(v);
    const std::string text(v->expose());
    EXPECT_EQ(text.size(), 43u);
    EXPECT_TRUE(is_base64url_text(text)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The worked example of RFC 7636, appendix B, and the digest of the empty text.
TEST(CodeChallenge, IsTheS256TransformOfTheVerifierText) {
  EXPECT_EQ(oauth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(oauth::code_challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

oauth::OAuthPending pending_with(std::uint16_t port, std::string_view state, std::string_view verifier) {
  oauth::OAuthPending p;
  p.port = port;
  p.state = base::Secret(state);
  p.verifier = base::Secret(verifier);
  return p;
}

TEST(StartUrl, CarriesTheAttemptInAFixedOrder) {
  constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  constexpr std::string_view kState = "s-_TATE0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string fixed = "state=" + std::string(kState) + "&code_challenge=" + challenge;
  struct Case {
    std::string origin;
    std::uint16_t port;
    LyceoProvider provider;
    std::optional<std::string> invite;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://account.test", 49152, LyceoProvider::Google, std::nullopt,
       "https://account.test/desktop/oauth/start?provider=google&port=49152&" + fixed},
      // The path is replaced, not extended.
      {"https://account.test/", 1, LyceoProvider::Github, std::nullopt,
       "https://account.test/desktop/oauth/start?provider=github&port=1&" + fixed},
      {"https://account.test:8443/some/where", 65535, LyceoProvider::Google, std::nullopt,
       "https://account.test:8443/desktop/oauth/start?provider=google&port=65535&" + fixed},
      // The invitation comes last, form-encoded.
      {"https://account.test", 50000, LyceoProvider::Github, "AB C&D=é*._-",
       "https://account.test/desktop/oauth/start?provider=github&port=50000&" + fixed +
           "&invite=AB+C%26D%3D%C3%A9*._-"},
      // The pairs follow a query the origin already has.
      {"https://account.test/?lang=en", 50000, LyceoProvider::Google, std::nullopt,
       "https://account.test/desktop/oauth/start?lang=en&provider=google&port=50000&" + fixed},
  };
  for (const auto& c : cases) {
    auto origin = net::Url::parse(c.origin);
    ASSERT_TRUE(origin) << c.origin;
    const auto pending = pending_with(c.port, kState, kVerifier);
    const net::Url url = oauth::start_url(*origin, pending, c.provider, c.invite);
    EXPECT_EQ(url.href(), c.expected) << c.origin;
  }
}

TEST(StartUrl, NamesNoChallengeMethodAndNeverTheVerifier) {
  auto origin = net::Url::parse("https://account.test");
  ASSERT_TRUE(origin);
  auto state = oauth::new_code_verifier();
  auto verifier = oauth::new_code_verifier();
  ASSERT_TRUE(state && verifier);
  oauth::OAuthPending pending;
  pending.port = 40000;
  pending.state = *state;
  pending.verifier = *verifier;
  const std::string href = oauth::start_url(*origin, pending, LyceoProvider::Google, std::nullopt).href();
  EXPECT_EQ(href.find(verifier->expose()), std::string::npos);
  EXPECT_EQ(href.find("method"), std::string::npos);
  EXPECT_NE(href.find("&state=" + std::string(state->expose()) + "&"), std::string::npos);
  EXPECT_NE(href.find("&code_challenge=" + oauth::code_challenge(verifier->expose())), std::string::npos);
  // Exactly four pairs without an invitation.
  const auto query = href.substr(href.find('?') + 1);
  EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 3);
}

}  // namespace
