#include "gateway/destinations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lyceo_gateway::proxy::bypass_match;
using lyceo_gateway::proxy::destination_allowed;
using lyceo_gateway::proxy::parse_destination;

bool allowed(const std::string& text) {
  auto url = net::Url::parse(text);
  return url && destination_allowed(*url);
}

TEST(DestinationAllowed, AllowListTable) {
  const std::string codex = "https://chatgpt.com/backend-api/codex/responses";
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {codex, true},
      {codex + "?stream=true&x=1", true},                             // the query is not looked at
      {"https://chatgpt.com:443/backend-api/codex/responses", true},  // default port is no port
      {"https://CHATGPT.com/backend-api/codex/", true},
      {"http://chatgpt.com/backend-api/codex/responses", false},
      {"https://chatgpt.com:8443/backend-api/codex/responses", false},
      {"https://user@chatgpt.com/backend-api/codex/responses", false},
      {"https://user:pw@chatgpt.com/backend-api/codex/responses", false},
      {codex + "#frag", false},
      {"https://chatgpt.com/backend-api/codex", false},  // no final "/"
      {"https://chatgpt.com/backend-api/Codex/x", false},
      {"https://chatgpt.com/oauth/token", false},
      {"https://auth.openai.com/oauth/token", true},
      {"https://auth.openai.com/api/accounts/oauth/token", true},
      {"https://auth.openai.com/api/accounts/deviceauth/token", true},
      {"https://auth.openai.com/api/accounts/deviceauth/usercode", true},
      {"https://auth.openai.com/oauth/token/", false},
      {"https://auth.openai.com/oauth/token?grant=1", true},
      {"https://auth.openai.com/backend-api/codex/x", false},
      {"https://evil.chatgpt.com/backend-api/codex/x", false},
      {"https://chatgpt.com.evil.test/backend-api/codex/x", false},
      {"https://example.test/oauth/token", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed(c.url), c.allowed) << c.url;
}

TEST(DestinationAllowed, LongUrlRefused) {
  std::string base = "https://chatgpt.com/backend-api/codex/";
  std::string at_limit = base + std::string(2048 - base.size(), 'a');
  EXPECT_TRUE(allowed(at_limit));
  EXPECT_FALSE(allowed(at_limit + "a"));
}

TEST(BypassMatch, NoProxyListTable) {
  struct Case {
    std::string list, host;
    bool match;
  } cases[] = {
      {"*", "anything.test", true},
      {"a.test, *", "chatgpt.com", true},
      {"chatgpt.com", "chatgpt.com", true},
      {"chatgpt.com", "api.chatgpt.com", true},
      {".chatgpt.com", "chatgpt.com", true},
      {".chatgpt.com", "a.b.chatgpt.com", true},
      {"*.chatgpt.com", "chatgpt.com", true},
      {"*.chatgpt.com", "x.chatgpt.com", true},
      {"chatgpt.com:443", "chatgpt.com", true},
      {"chatgpt.com:8443", "chatgpt.com", false},
      {"chatgpt.com", "notchatgpt.com", false},
      {"other.test\tchatgpt.com", "chatgpt.com", true},
      {"other.test\nchatgpt.com", "chatgpt.com", true},
      // Every Unicode white-space character separates entries, not only the ASCII ones.
      {"other.test\u3000chatgpt.com", "chatgpt.com", true},
      {"other.test\u00a0chatgpt.com", "chatgpt.com", true},
      {"other.test\u2028chatgpt.com", "chatgpt.com", true},
      {"other.test\u0085chatgpt.com", "chatgpt.com", true},
      {"other.test\u2003,\u3000chatgpt.com\u3000", "chatgpt.com", true},
      {"other.test\vchatgpt.com\f", "chatgpt.com", true},
      {"\u3000\u3000", "chatgpt.com", false},
      // Other characters and stray bytes stay part of their entry.
      {"other.test\u200bchatgpt.com", "chatgpt.com", false},
      {"other.test\xa0"
       "chatgpt.com",
       "chatgpt.com", false},
      {"ChatGPT.COM", "chatgpt.com", true},
      {"chatgpt.com", "CHATGPT.com", true},
      {"", "chatgpt.com", false},
      {" , ,", "chatgpt.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypass_match(c.list, c.host), c.match) << "'" << c.list << "' vs " << c.host;
}

TEST(ParseDestination, ProxyUrlTable) {
  struct Case {
    std::string text;
    std::optional<std::string> out;
  } cases[] = {
      {"http://proxy.test:8080", "http://proxy.test:8080/"},
      {"HTTP://Proxy.Test:8080/", "http://proxy.test:8080/"},
      {"https://proxy.test:443", "https://proxy.test/"},
      {"http://proxy.test:80/", "http://proxy.test/"},
      {"socks5://proxy.test:1080", std::nullopt},
      {"http://user@proxy.test:8080", std::nullopt},
      {"http://u:p@proxy.test:8080", std::nullopt},
      {"http://proxy.test:0", std::nullopt},
      {"http://proxy.test:8080/x", std::nullopt},
      {"http://proxy.test:8080/?", std::nullopt},
      {"http://proxy.test:8080/#f", std::nullopt},
      {"http://proxy.test :8080", std::nullopt},
      {"http://proxy.test:8080/\xc2\xa0", std::nullopt},  // a no-break space
      {"", std::nullopt},
      {"proxy.test:8080", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_destination(c.text), c.out) << c.text;
  // A host of short labels, so that only the total length is at stake.
  std::string host;
  while (host.size() < 2048 - std::string("http:///").size())
    host += host.size() % 10 == 9 ? '.' : 'a';
  host.back() = 'a';
  ASSERT_EQ(("http://" + host + "/").size(), 2048u);
  EXPECT_TRUE(parse_destination("http://" + host + "/"));
  EXPECT_FALSE(parse_destination("http://" + host + "a/"));  // 2,049 bytes
}

}  // namespace
