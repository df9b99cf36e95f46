// Inputs a page's engine reads one way and a naive parser another: each row is what a browser
// makes of the input (against the base, when there is one), or nullptr where it refuses it.
#include <gtest/gtest.h>

#include "net/url.hpp"

namespace {

constexpr const char* kHttpBase = "http://example.org/foo/bar";
constexpr const char* kFileBase = "file:///tmp/mock/path";

struct Case {
  const char* input;
  const char* base;  // nullptr: parsed on its own
  const char* href;  // nullptr: refused
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << '"' << c.input << "\" against " << (c.base ? c.base : "(none)");
}

std::expected<net::Url, net::UrlError> read(const Case& c) {
  if (c.base == nullptr)
    return net::Url::parse(c.input);
  auto base = net::Url::parse(c.base);
  if (!base)
    return std::unexpected(base.error());
  return base->join(c.input);
}

void expect_case(const Case& c) {
  auto u = read(c);
  if (c.href == nullptr) {
    EXPECT_FALSE(u.has_value()) << c << " -> " << (u ? u->href() : "");
    return;
  }
  ASSERT_TRUE(u.has_value()) << c << ": " << u.error().message;
  EXPECT_EQ(u->href(), c.href) << c;
  // What is written out reads back as the same URL.
  auto again = net::Url::parse(u->href());
  ASSERT_TRUE(again.has_value()) << u->href();
  EXPECT_EQ(again->href(), u->href());
}

class BrowserUrl : public ::testing::TestWithParam<Case> {};
TEST_P(BrowserUrl, ReadsAsTheEngineDoes) {
  expect_case(GetParam());
}

// A scheme that matches the base's is no sign of an absolute URL: "http:x" is relative to an http
// base, with or without slashes.
INSTANTIATE_TEST_SUITE_P(
    SameSchemeRelative, BrowserUrl,
    ::testing::Values(Case{"http:foo.com", kHttpBase, "http://example.org/foo/foo.com"},
                      Case{"http:example.com/", kHttpBase, "http://example.org/foo/example.com/"},
                      Case{"http:/example.com/", kHttpBase, "http://example.org/example.com/"},
                      Case{"http::@c:29", kHttpBase, "http://example.org/foo/:@c:29"},
                      Case{"http::b@c:29", kHttpBase, "http://example.org/foo/:b@c:29"},
                      Case{"http:", kHttpBase, "http://example.org/foo/bar"},
                      Case{"http:[61:27]/:foo", kHttpBase, "http://example.org/foo/[61:27]/:foo"},
                      Case{"http://example.com/x", kHttpBase, "http://example.com/x"},
                      Case{"http:\\\\other.test\\x", kHttpBase, "http://other.test/x"},
                      Case{"https:foo", kHttpBase, "https://foo/"},
                      Case{"ws:x", "ws://a.test/b", "ws://a.test/x"}, Case{"wss:x", nullptr, "wss://x/"},
                      Case{"http:foo.com", nullptr, "http://foo.com/"}, Case{"https:", nullptr, nullptr},
                      Case{"http:/", nullptr, nullptr},
                      Case{"http:#x", kHttpBase, "http://example.org/foo/bar#x"},
                      Case{"http:?q", kHttpBase, "http://example.org/foo/bar?q"},
                      Case{"HTTP:foo", kHttpBase, "http://example.org/foo/foo"},
                      Case{"ftp:x", "ftp://h/a", "ftp://h/x"}));

INSTANTIATE_TEST_SUITE_P(
    RelativeReferences, BrowserUrl,
    ::testing::Values(Case{"/a/b/../c", kHttpBase, "http://example.org/a/c"},
                      Case{"//x.test:81", kHttpBase, "http://x.test:81/"},
                      Case{"\\\\x.test\\p", kHttpBase, "http://x.test/p"},
                      Case{"?q", kHttpBase, "http://example.org/foo/bar?q"},
                      Case{"#f", kHttpBase, "http://example.org/foo/bar#f"},
                      Case{"", "http://example.org/foo/bar?x#y", "http://example.org/foo/bar?x"},
                      Case{"..", kHttpBase, "http://example.org/"},
                      Case{"./", kHttpBase, "http://example.org/foo/"},
                      Case{"%2e%2E/x", kHttpBase, "http://example.org/x"},
                      Case{"a/%2E/b", kHttpBase, "http://example.org/foo/a/b"},
                      Case{"  \t/tab\nbed ", kHttpBase, "http://example.org/tabbed"},
                      Case{"#frag", "mailto:x@y.test", "mailto:x@y.test#frag"},
                      Case{"other", "mailto:x@y.test", nullptr}, Case{"?x", "sc:opaque", nullptr},
                      Case{"../x", "foo://h/a/b", "foo://h/x"}, Case{"x", "foo:/a/b", "foo:/a/x"}));

// User info: every '@' but the last is part of it, and the user-info set is encoded.
INSTANTIATE_TEST_SUITE_P(
    Credentials, BrowserUrl,
    ::testing::Values(
        Case{"https://@test@test@example:800/", kHttpBase, "https://%40test%40test@example:800/"},
        Case{"http://&a:foo(b]c@d:2/", kHttpBase, "http://&a:foo(b%5Dc@d:2/"},
        Case{"http://::@c@d:2", nullptr, "http://:%3A%40c@d:2/"},
        Case{"http://a b:c;d=@h.test/", nullptr, "http://a%20b:c%3Bd%3D@h.test/"},
        Case{"http://foo:\xF0\x9F\x92\xA9@example.com/bar", nullptr,
             "http://foo:%F0%9F%92%A9@example.com/bar"},
        Case{"http://a:b@c:29/d", nullptr, "http://a:b@c:29/d"},
        Case{"non-special://test:@test/x", nullptr, "non-special://test@test/x"},
        Case{"http://user@/www.example.com", nullptr, nullptr},
        Case{"http:@/www.example.com", nullptr, nullptr}, Case{"http://@/www.example.com", nullptr, nullptr},
        Case{"http:@:www.example.com", nullptr, nullptr},
        Case{"http://a^b:c[d@h/", nullptr, "http://a%5Eb:c%5Bd@h/"},
        Case{"http://[::1]@evil.test/", nullptr, "http://%5B:%3A1%5D@evil.test/"},
        Case{"http://u%:p@h/", nullptr, "http://u%:p@h/"}, Case{"http://u;@h/", nullptr, "http://u%3B@h/"},
        Case{"http://u=:p@h/", nullptr, "http://u%3D:p@h/"}));

// Percent signs stay as written; each component encodes its own set.
INSTANTIATE_TEST_SUITE_P(
    Encoding, BrowserUrl,
    ::testing::Values(
        Case{"http://example.com/foo%", nullptr, "http://example.com/foo%"},
        Case{"http://example.com/foo%2", nullptr, "http://example.com/foo%2"},
        Case{"http://example.com/foo%2zbar", nullptr, "http://example.com/foo%2zbar"},
        Case{"http://example.com/%41%7a", nullptr, "http://example.com/%41%7a"},
        Case{"http://www/?'", nullptr, "http://www/?%27"}, Case{"foo://www/?'", nullptr, "foo://www/?'"},
        Case{"#\\", kHttpBase, "http://example.org/foo/bar#\\"},
        Case{"http://h.test/p#a b<c>`\"", nullptr, "http://h.test/p#a%20b%3Cc%3E%60%22"},
        Case{"http://h.test/a b\"<>`{}|", nullptr, "http://h.test/a%20b%22%3C%3E%60%7B%7D|"},
        Case{"http://h.test/?a b\"<>`{}", nullptr, "http://h.test/?a%20b%22%3C%3E`{}"},
        Case{"http://h.test/?a\\b", nullptr, "http://h.test/?a\\b"},
        Case{"http://h.test/?`{}|^", nullptr, "http://h.test/?`{}|^"},
        Case{"http://h.test/#{}|^\\", nullptr, "http://h.test/#{}|^\\"},
        Case{"http://h.test/a|b^c", nullptr, "http://h.test/a|b%5Ec"}, Case{"foo:x y", nullptr, "foo:x y"},
        Case{"sc://h/a\\b", nullptr, "sc://h/a\\b"}, Case{"sc:a b", nullptr, "sc:a b"},
        Case{"sc://h/a|b", nullptr, "sc://h/a|b"}, Case{"sc://h#a\\b", nullptr, "sc://h#a\\b"},
        Case{"sc://h/a^b", nullptr, "sc://h/a%5Eb"}, Case{"sc:a^b", nullptr, "sc:a^b"},
        Case{"/x^y", kHttpBase, "http://example.org/x%5Ey"},
        Case{"http://u^@h/^?^#^", nullptr, "http://u%5E@h/%5E?^#^"},
        Case{"http://h/?a|b", nullptr, "http://h/?a|b"}, Case{"http://h/#a|b", nullptr, "http://h/#a|b"},
        Case{"http://h/?%", nullptr, "http://h/?%"}, Case{"http://h/#%zz", nullptr, "http://h/#%zz"},
        Case{"sc:\\../", nullptr, "sc:\\../"},
        Case{"data:text/plain,a\x01\xC3\xA9", nullptr, "data:text/plain,a%01%C3%A9"}));

INSTANTIATE_TEST_SUITE_P(
    Ports, BrowserUrl,
    ::testing::Values(Case{"http://f:b/c", nullptr, nullptr}, Case{"http://f: /c", nullptr, nullptr},
                      Case{"http://f:999999/c", nullptr, nullptr},
                      Case{"http://f:00000000000000/c", nullptr, "http://f:0/c"},
                      Case{"http://f:00000000000000000080/c", nullptr, "http://f/c"},
                      Case{"http://f:21/ b ? d # e ", nullptr, "http://f:21/%20b%20?%20d%20#%20e"},
                      Case{"http://f:fifty-two/c", nullptr, nullptr},
                      Case{"http://f:\n/c", nullptr, "http://f/c"},
                      Case{"http://[1::2]:80", nullptr, "http://[1::2]/"},
                      Case{"ftp://h.test:21/", nullptr, "ftp://h.test/"},
                      Case{"sc://h:65535/", nullptr, "sc://h:65535/"}, Case{"sc://:1/", nullptr, nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Hosts, BrowserUrl,
    ::testing::Values(
        Case{"http://[1::2]:3:4", nullptr, nullptr}, Case{"http://2001::1", nullptr, nullptr},
        Case{"http://2001::1]", nullptr, nullptr}, Case{"http://[2001::1]", nullptr, "http://[2001::1]/"},
        Case{"http://[::127.0.0.1]", nullptr, "http://[::7f00:1]/"},
        Case{"http://[0:0:0:0:0:0:13.1.68.3]", nullptr, "http://[::d01:4403]/"},
        Case{"http://[::127.0.0.1.]", nullptr, nullptr}, Case{"http://[::127.0.0.01]", nullptr, nullptr},
        Case{"http://[1:0::]", nullptr, "http://[1::]/"}, Case{"http://[0::0::0]", nullptr, nullptr},
        Case{"http://[1:2:3:4:5:6:7:8:9]", nullptr, nullptr},
        Case{"http://[www.example.com]/", nullptr, nullptr},
        Case{"http://ExAmPlE.CoM", nullptr, "http://example.com/"},
        Case{"http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com", nullptr, "http://googoo.com/"},
        Case{"http://www.foo\xE3\x80\x82"
             "bar.com",
             nullptr, "http://www.foo.bar.com/"},
        Case{"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", nullptr, "http://go.com/"},
        Case{"http://\xC2\xAD/", nullptr, nullptr}, Case{"http://%zz%66%a.com", nullptr, nullptr},
        Case{"http://hello%00", nullptr, nullptr}, Case{"http://192.168.0.257", nullptr, nullptr},
        Case{"http://0x.0x.0", nullptr, "http://0.0.0.0/"}, Case{"http://foo.09", nullptr, nullptr},
        Case{"http://foo.0x4", nullptr, nullptr}, Case{"http://0xffffffff1", nullptr, nullptr},
        Case{"http://4294967295", nullptr, "http://255.255.255.255/"}, Case{"http://a^b", nullptr, nullptr},
        Case{"sc://\xC3\xB1", nullptr, "sc://%C3%B1"}, Case{"sc://a b/", nullptr, nullptr},
        Case{"sc://[1::2]:3", nullptr, "sc://[1::2]:3"}, Case{"sc://a%zz/", nullptr, "sc://a%zz/"}));

// Paths of URLs without a host keep an empty first segment apart from an authority.
INSTANTIATE_TEST_SUITE_P(
    Paths, BrowserUrl,
    ::testing::Values(Case{"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
                      Case{"web+demo:/..//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
                      Case{"foo://", nullptr, "foo://"}, Case{"sc:/a/../../b", nullptr, "sc:/b"},
                      Case{"foo:/", nullptr, "foo:/"}, Case{"http://h.test/a/..", nullptr, "http://h.test/"},
                      Case{"http://h.test/a/.", nullptr, "http://h.test/a/"}));

// File URLs: always a host (maybe empty), no port or credentials, and drive letters that survive
// "..".
INSTANTIATE_TEST_SUITE_P(
    Files, BrowserUrl,
    ::testing::Values(
        Case{"file:c:\\foo\\bar.html", kFileBase, "file:///c:/foo/bar.html"},
        Case{"C|/foo/bar", kFileBase, "file:///C:/foo/bar"},
        Case{"/C|\\foo\\bar", kFileBase, "file:///C:/foo/bar"},
        Case{"//C|/foo/bar", kFileBase, "file:///C:/foo/bar"}, Case{"file://C:/x", nullptr, "file:///C:/x"},
        Case{"file:///C:/../..", nullptr, "file:///C:/"}, Case{"/", "file:///C:/a/b", "file:///C:/"},
        Case{"file:..", "file:///test", "file:///"}, Case{"file:?q", "file:///a/b?x", "file:///a/b?q"},
        Case{"file://example:1/", nullptr, nullptr}, Case{"file://example:test/", nullptr, nullptr},
        Case{"file://[example]/", nullptr, nullptr}, Case{"file://user@host/", nullptr, nullptr},
        Case{"file:/x", nullptr, "file:///x"}, Case{"file:x", nullptr, "file:///x"},
        Case{"file://localhost/x", nullptr, "file:///x"}, Case{"file://LOCALHOST/x", nullptr, "file:///x"},
        Case{"file://host/x", nullptr, "file://host/x"},
        Case{"file:\\\\server\\share\\file", nullptr, "file://server/share/file"},
        Case{"file://1.2.3.4/x", nullptr, "file://1.2.3.4/x"}, Case{"file://spaces host/", nullptr, nullptr},
        Case{"file:///C|/x", nullptr, "file:///C:/x"}, Case{"file:/C|/x", nullptr, "file:///C:/x"},
        Case{"file://C|/x", nullptr, "file:///C:/x"}, Case{"file://host:/x", nullptr, nullptr},
        Case{"..\\..\\x", "file:///C:/a/b", "file:///C:/x"}, Case{"file:c:/..", nullptr, "file:///c:/"},
        Case{"file:C|", nullptr, "file:///C:"}, Case{"file://localhost/C|/x", nullptr, "file:///C:/x"},
        Case{"file:///C:/x/../../..", nullptr, "file:///C:/"}, Case{"/../x", "file:///C:/a", "file:///C:/x"},
        Case{"C|", "file:///D:/x", "file:///C:"}, Case{"file:x", "file:///C:/a/b", "file:///C:/a/x"}));

TEST(BrowserUrl, HostKindsAndOpaquePaths) {
  auto file = net::Url::parse("file:/x").value();
  EXPECT_EQ(file.host_kind(), net::HostKind::empty);
  EXPECT_FALSE(file.has_opaque_path());
  auto mail = net::Url::parse("mailto:a@b.test").value();
  EXPECT_EQ(mail.host_kind(), net::HostKind::none);
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_EQ(mail.path(), "a@b.test");
  auto v4 = net::Url::parse("file://0x7f.1/").value();
  EXPECT_EQ(v4.host_kind(), net::HostKind::ipv4);
  EXPECT_EQ(v4.host(), "127.0.0.1");
  // A URL that joins against itself keeps what it had.
  auto base = net::Url::parse("web+demo:/.//not-a-host/").value();
  EXPECT_EQ(base.join("").value().href(), "web+demo:/.//not-a-host/");
  EXPECT_EQ(base.join("x").value().href(), "web+demo:/.//not-a-host/x");
}

}  // namespace
