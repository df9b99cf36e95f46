// The tool-interface sandbox: the origin check and the policy builder on a table of entries, the
// store's limits, and what the "mcp-app" scheme answers for each kind of path.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/mcp_app_sandbox.hpp"

namespace {

using mcp_app::Policy;

constexpr std::string_view kAncestorsAndSandbox =
    "; frame-ancestors mcp-app: http://mcp-app.localhost app://localhost http://app.localhost"
    "; sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads";

TEST(McpAppPolicy, AcceptsOnlyHttpsOriginsAndWritesTheirCanonicalForm) {
  struct Row {
    std::string entry;
    std::optional<std::string> origin;
  };
  const std::vector<Row> rows = {
      {"https://cdn.example.com", "https://cdn.example.com"},
      {"https://CDN.Example.COM/path/file.js?q=1#f", "https://cdn.example.com"},
      {"HTTPS://cdn.example.com", "https://cdn.example.com"},
      {"https://cdn.example.com:443", "https://cdn.example.com"},
      {"https://cdn.example.com:8443/x", "https://cdn.example.com:8443"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"https://127.0.0.1", "https://127.0.0.1"},
      {"https://0x7f.1", "https://127.0.0.1"},
      {"http://cdn.example.com", std::nullopt},
      {"wss://cdn.example.com", std::nullopt},
      {"cdn.example.com", std::nullopt},
      {"//cdn.example.com", std::nullopt},
      {"https://user@cdn.example.com", std::nullopt},
      {"https://user:pw@cdn.example.com", std::nullopt},
      {"https://:pw@cdn.example.com", std::nullopt},
      {"https://*.example.com", std::nullopt},
      {"https://a'b.example.com", std::nullopt},
      {"https://a;b.example.com", std::nullopt},
      // A comma would split the header into a second policy; white space would add a source.
      {"https://a,b.example.com", std::nullopt},
      {"https://a%2Cb.example.com", std::nullopt},
      {"https://a%3Bb.example.com", std::nullopt},
      {"https://a%20b.example.com", std::nullopt},
      {"https://a%09b.example.com", std::nullopt},
      {"https://a\u00A0b.example.com", std::nullopt},
      {"https://a\u3000b.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"data:text/html,x", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(mcp_app::accepted_origin(row.entry), row.origin);
  }
}

TEST(McpAppPolicy, ListsAreSortedOnceEachAndEmptyListsSayNone) {
  EXPECT_EQ(mcp_app::normalised_sources({"https://b.example", "https://A.example/x", "http://c.example",
                                         "https://a.example", "https://b.example:443"}),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(mcp_app::source_list("'none'", {}), "'none'");
  EXPECT_EQ(mcp_app::source_list("data: blob:", {"https://a.example", "https://b.example"}),
            "data: blob: https://a.example https://b.example");

  // No declaration: nothing but inline code and embedded media, framed only by the proxy and the app.
  EXPECT_EQ(mcp_app::view_policy(Policy{}),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
            "media-src data: blob:; font-src data: blob:; connect-src 'none'; frame-src 'none'; object-src "
            "'none'; base-uri 'none'; form-action 'none'" +
                std::string(kAncestorsAndSandbox));

  Policy p;
  p.resource_domains = {"https://CDN.example.com/lib.js", "https://cdn.example.com",
                        "http://cdn.example.com"};
  p.connect_domains = {"https://api.example.com:8443", "https://api.example.com"};
  p.frame_domains = {"https://maps.example.com/embed"};
  p.base_uri_domains = {"https://*.example.com", "https://base.example.com;script-src *"};
  EXPECT_EQ(
      mcp_app::view_policy(p),
      "default-src 'none'; script-src 'unsafe-inline' https://cdn.example.com; style-src 'unsafe-inline' "
      "https://cdn.example.com; img-src data: blob: https://cdn.example.com; media-src data: blob: "
      "https://cdn.example.com; font-src data: blob: https://cdn.example.com; connect-src "
      "https://api.example.com https://api.example.com:8443; frame-src https://maps.example.com; "
      "object-src 'none'; base-uri 'none'; form-action 'none'" +
          std::string(kAncestorsAndSandbox));

  EXPECT_EQ(mcp_app::proxy_policy(),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-src mcp-app: "
            "http://mcp-app.localhost; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors app://localhost http://app.localhost");
}

TEST(McpAppPolicy, EntriesCannotAddDirectivesOrHeaderLines) {
  Policy p;
  p.connect_domains = {"https://a.example; script-src *", "https://a.example\r\nX-Evil: 1",
                       "https://a.example' 'unsafe-eval", "https://a\"b.example", "https://a b.example"};
  const std::string policy = mcp_app::view_policy(p);
  EXPECT_EQ(policy.find('\r'), std::string::npos);
  EXPECT_EQ(policy.find('\n'), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("script-src *"), std::string::npos);
}

framework::SchemeRequest request(std::string url) {
  framework::SchemeRequest r;
  r.url = std::move(url);
  return r;
}

std::string header(const framework::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name)
      return v;
  return {};
}

TEST(McpAppSandbox, StoresUpToItsLimitsAndServesBothPagesUntilClosed) {
  mcp_app::Sandbox sandbox;
  // Exactly 4 MiB is accepted; one byte more is refused and nothing is stored.
  EXPECT_EQ(mcp_app::create(sandbox, std::string(mcp_app::max_html_bytes + 1, 'x'), std::nullopt).error(),
            "The tool interface exceeds the 4 MB limit");
  auto big = mcp_app::create(sandbox, std::string(mcp_app::max_html_bytes, 'x'), std::nullopt);
  ASSERT_TRUE(big) << big.error();
  mcp_app::close(sandbox, *big);

  std::set<std::string> tokens;
  for (std::size_t i = 0; i < mcp_app::max_stored; ++i) {
    auto token = mcp_app::create(sandbox, "<p>same</p>", std::nullopt);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    EXPECT_EQ((*token)[12], '4');  // a version-4 UUID
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), mcp_app::max_stored);  // the same document gets a new token every time
  EXPECT_EQ(mcp_app::create(sandbox, "<p>one more</p>", std::nullopt).error(),
            "Too many tool interfaces are open; close one before opening another");
  mcp_app::close(sandbox, "not-a-token");  // unknown: nothing changes
  EXPECT_FALSE(mcp_app::create(sandbox, "<p>one more</p>", std::nullopt));
  const std::string closed = *tokens.begin();
  mcp_app::close(sandbox, closed);
  Policy p;
  p.connect_domains = {"https://api.example.com"};
  auto token = mcp_app::create(sandbox, "<p>tool</p>", p);
  ASSERT_TRUE(token);

  auto view = mcp_app::respond(&sandbox, request("http://mcp-app.localhost/" + *token + "/view"));
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.body, "<p>tool</p>");
  EXPECT_EQ(header(view, "Content-Security-Policy"), mcp_app::view_policy(p));
  const std::vector<std::pair<std::string, std::string>> expected_headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", mcp_app::view_policy(p)},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(view.headers, expected_headers);

  auto proxy = mcp_app::respond(&sandbox, request("mcp-app://localhost//" + *token + "/proxy?x=1"));
  EXPECT_EQ(proxy.status, 200);
  // Bound to the front end that frames it, in the same address form.
  EXPECT_EQ(proxy.body, mcp_app::proxy_page("app://localhost"));
  EXPECT_NE(proxy.body.find("const hostOrigin = \"app://localhost\";"), std::string::npos);
  auto http_proxy = mcp_app::respond(&sandbox, request("http://mcp-app.localhost/" + *token + "/proxy"));
  EXPECT_EQ(http_proxy.body, mcp_app::proxy_page("http://app.localhost"));
  EXPECT_EQ(mcp_app::host_origin_for("https://mcp-app.localhost/" + *token + "/proxy"), "");
  EXPECT_EQ(mcp_app::host_origin_for("http://mcp-app.localhost.evil.test/" + *token + "/proxy"), "");
  EXPECT_NE(mcp_app::proxy_page("").find("const hostOrigin = \"\";"), std::string::npos);
  EXPECT_NE(mcp_app::proxy_page("a\"</script>").find(R"(const hostOrigin = "a\"\u003c/script>";)"),
            std::string::npos);
  EXPECT_EQ(header(proxy, "Content-Security-Policy"), mcp_app::proxy_policy());

  for (const std::string& url : std::vector<std::string>{
           "http://mcp-app.localhost/" + *token + "/view/extra",
           "http://mcp-app.localhost/" + *token + "/View",
           "http://mcp-app.localhost/" + *token + "/",
           "http://mcp-app.localhost/" + *token,
           std::string("http://mcp-app.localhost/"),
           "http://mcp-app.localhost/" + closed + "/view",
           std::string("http://mcp-app.localhost/view"),
       }) {
    SCOPED_TRACE(url);
    auto r = mcp_app::respond(&sandbox, request(url));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Tool interface unavailable");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'");
    EXPECT_EQ(r.headers.size(), 5u);
  }
  // No store registered, or an unusable one: the unavailable page.
  EXPECT_EQ(mcp_app::respond(nullptr, request("http://mcp-app.localhost/" + *token + "/view")).status, 404);
  sandbox.views->lock_ignoring_poison().poison();
  EXPECT_EQ(mcp_app::respond(&sandbox, request("http://mcp-app.localhost/" + *token + "/view")).status, 404);
  EXPECT_EQ(mcp_app::create(sandbox, "<p>x</p>", std::nullopt).error(),
            "Tool interface storage is unavailable");
  mcp_app::close(sandbox, *token);  // answers nothing, changes nothing
}

TEST(McpAppSandbox, TheProxyPageFailsClosedWithoutAHostAndRelaysOnlyJsonRpc) {
  const std::string page(mcp_app::proxy_page());
  for (std::string_view text :
       {"mcp-app proxy must run inside an iframe", "mcp-app proxy is not isolated from its host",
        "ui/notifications/sandbox-resource-ready", "ui/notifications/sandbox-proxy-ready",
        "referrerpolicy\", \"no-referrer", "<title>Tool interface</title>"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  // Nothing is listened to or sent before a host origin is known, and nothing goes to "*" upwards.
  const auto no_host = page.find("if (!hostOrigin");
  ASSERT_NE(no_host, std::string::npos);
  EXPECT_LT(no_host, page.find("addEventListener(\"message\""));
  EXPECT_EQ(page.find("window.parent.postMessage(data, \"*\")"), std::string::npos);
  EXPECT_EQ(page.find("allow-same-origin"), std::string::npos);
  EXPECT_EQ(page.find("allow-top-navigation"), std::string::npos);
}

}  // namespace
