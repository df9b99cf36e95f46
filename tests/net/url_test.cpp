#include "net/url.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: refused
};

class UrlParse : public ::testing::TestWithParam<Case> {};

TEST_P(UrlParse, SerialisesAsBrowsersDo) {
  const Case& c = GetParam();
  auto u = net::Url::parse(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(u.has_value()) << c.input << " -> " << (u ? u->href() : "");
  } else {
    ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error().message;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    ::testing::Values(
        // Scheme and host case, empty path.
        Case{"HTTP://Example.COM", "http://example.com/"}, Case{"  https://a.test/x \n", "https://a.test/x"},
        Case{"ht\ttp://a.\ntest/", "http://a.test/"},
        // Default ports count as absent; others stay.
        Case{"http://127.0.0.1:80/x", "http://127.0.0.1/x"}, Case{"https://h.test:443", "https://h.test/"},
        Case{"http://h.test:443", "http://h.test:443/"}, Case{"ws://h.test:80/", "ws://h.test/"},
        Case{"wss://h.test:443/", "wss://h.test/"}, Case{"http://h.test:/", "http://h.test/"},
        Case{"http://h.test:65536/", nullptr}, Case{"http://h.test:008080/", "http://h.test:8080/"},
        // IPv4 number forms.
        Case{"http://127.1/", "http://127.0.0.1/"}, Case{"http://0x7f.1/", "http://127.0.0.1/"},
        Case{"http://017700000001/", "http://127.0.0.1/"}, Case{"http://2130706433/", "http://127.0.0.1/"},
        Case{"http://127.0.0.1./", "http://127.0.0.1/"}, Case{"http://0x7F000001/", "http://127.0.0.1/"},
        Case{"http://1.2.3.256/", nullptr}, Case{"http://1.2.3.4.5/", nullptr}, Case{"http://09.1/", nullptr},
        Case{"http://1.2.3.0x/", "http://1.2.3.0/"}, Case{"http://a.1e/", "http://a.1e/"},
        // IPv6.
        Case{"http://[::1]:8080/", "http://[::1]:8080/"}, Case{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        Case{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"}, Case{"http://[::1/", nullptr},
        // IDNA and forbidden code points.
        Case{"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
        Case{"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
        Case{"http://a%2Eb.test/", "http://a.b.test/"}, Case{"http://a b/", nullptr},
        Case{"http://a<b/", nullptr}, Case{"http://%25/", nullptr}, Case{"http:///", nullptr},
        Case{"http://", nullptr},
        // Special-scheme slashes.
        Case{"http:\\\\h.test\\a\\b?c\\d", "http://h.test/a/b?c\\d"},
        Case{"http:h.test/x", "http://h.test/x"}, Case{"https:///h.test/", "https://h.test/"},
        // Paths: dot segments, encoding.
        Case{"http://h.test/a/./b/../c", "http://h.test/a/c"},
        Case{"http://h.test/a/%2e%2E/b", "http://h.test/b"}, Case{"http://h.test/a/..", "http://h.test/"},
        Case{"http://h.test/a b", "http://h.test/a%20b"}, Case{"http://h.test/ü", "http://h.test/%C3%BC"},
        Case{"http://h.test/100%", "http://h.test/100%"},
        // Credentials, query, fragment.
        Case{"http://user:pw@h.test/p?q=1#f", "http://user:pw@h.test/p?q=1#f"},
        Case{"http://h.test/?", "http://h.test/?"}, Case{"http://h.test/#", "http://h.test/#"},
        // Non-special schemes keep their host as written.
        Case{"mcp-app://Some.Host/x", "mcp-app://Some.Host/x"},
        Case{"mailto:someone@h.test", "mailto:someone@h.test"}, Case{"no scheme", nullptr},
        Case{"/relative", nullptr}));

TEST(Url, Components) {
  auto u = net::Url::parse("HTTPS://User:Pw@[::1]:8443/a/b?x=1#frag").value();
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "Pw");
  EXPECT_EQ(u.host_kind(), net::HostKind::ipv6);
  EXPECT_EQ(u.host(), "[::1]");
  EXPECT_EQ(u.host_unbracketed(), "::1");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.path_and_query(), "/a/b?x=1");

  auto d = net::Url::parse("http://h.test").value();
  EXPECT_EQ(d.port(), std::nullopt);
  EXPECT_EQ(d.port_or_default(), 80);
  EXPECT_FALSE(d.query().has_value());
}

TEST(Url, Origins) {
  struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://App.Test:443/x?y", "https://app.test"},
      {"https://app.test:8443/", "https://app.test:8443"},
      {"http://127.1:80", "http://127.0.0.1"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"mcp-app://x/y", "null"},
      {"file:///etc/passwd", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& c : cases) {
    auto u = net::Url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->origin().serialize(), c.origin) << c.url;
  }
  EXPECT_EQ(net::Url::parse("https://a.test/").value().origin(),
            net::Url::parse("HTTPS://A.TEST:443/other").value().origin());
  EXPECT_NE(net::Url::parse("https://a.test/").value().origin(),
            net::Url::parse("http://a.test/").value().origin());
}

TEST(Url, JoinReplacesPathAndDropsQueryAndFragment) {
  auto base = net::Url::parse("http://127.0.0.1:4096/api?x=1#f").value();
  EXPECT_EQ(base.join("/global/health").value().href(), "http://127.0.0.1:4096/global/health");
  EXPECT_EQ(base.join("other").value().href(), "http://127.0.0.1:4096/other");
  EXPECT_EQ(base.join("../../up").value().href(), "http://127.0.0.1:4096/up");
  EXPECT_EQ(base.join("?q").value().href(), "http://127.0.0.1:4096/api?q");
  EXPECT_EQ(base.join("//other.test/p").value().href(), "http://other.test/p");
  EXPECT_EQ(base.join("HTTPS://X.test:443/").value().href(), "https://x.test/");
  EXPECT_EQ(base.join("\\back\\slash").value().href(), "http://127.0.0.1:4096/back/slash");
}

TEST(Url, Loopback) {
  for (const char* yes : {"http://localhost:1/", "http://LocalHost/", "http://127.0.0.1/",
                          "http://127.255.1.2/", "http://127.1/", "http://[::1]:8/", "http://0x7f.1/"})
    EXPECT_TRUE(net::is_loopback_host(net::Url::parse(yes).value())) << yes;
  for (const char* no : {"http://localhost.test/", "http://128.0.0.1/", "http://[::2]/", "http://10.0.0.1/",
                         "mailto:x@localhost"})
    EXPECT_FALSE(net::is_loopback_host(net::Url::parse(no).value())) << no;
}

TEST(Url, Ipv4Forms) {
  EXPECT_EQ(net::parse_ipv4("example.com").value(), std::nullopt);
  EXPECT_EQ(net::parse_ipv4("1.2.3.4").value(), 0x01020304u);
  EXPECT_EQ(net::parse_ipv4("0x1.0x2.3").value(), 0x01020003u);
  EXPECT_EQ(net::parse_ipv4("4294967295").value(), 0xFFFFFFFFu);
  EXPECT_FALSE(net::parse_ipv4("4294967296").has_value());
  EXPECT_FALSE(net::parse_ipv4("256.1").has_value());
}

TEST(Url, OverridePorts) {
  EXPECT_EQ(net::parse_port("1"), 1);
  EXPECT_EQ(net::parse_port("08080"), 8080);
  EXPECT_EQ(net::parse_port("65535"), 65535);
  for (const char* no : {"", "0", "00000", "65536", "99999", "123456", "8a", "+80", " 80", "-1"})
    EXPECT_EQ(net::parse_port(no), std::nullopt) << no;
}

}  // namespace

namespace {

// A URL's error names what was wrong once, whether the fault is the URL's own or its host's.
TEST(Url, ErrorsCarryOnePrefix) {
  EXPECT_EQ(net::Url::parse("http://exa mple.test/").error().message,
            "invalid URL: forbidden host code point (exa mple.test) (http://exa mple.test/)");
  for (const char* bad : {"http://exa mple.test/", "http://h.test:x/", "http://[::1/", "http://[zz]/",
                          "http://1.2.3.4.5/", "http://999.1.1.1/", "file://exa mple/x", "http://a<b/",
                          "http://xn--a.test/", "/relative", "http://"}) {
    auto parsed = net::Url::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    const std::string& message = parsed.error().message;
    EXPECT_TRUE(message.starts_with("invalid URL: ")) << message;
    EXPECT_EQ(message.find("invalid URL: ", 1), std::string::npos) << message;
  }
}

}  // namespace
