// The workspace pages' frame-ancestors relaxation, alone and as the windows' web-resource hook.

#include <boost/json.hpp>

#include "windows_fixture.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers run_hook(std::string url, Headers headers) {
  windows::workspace_page_headers(framework::SchemeRequest{.url = std::move(url)}, headers);
  return headers;
}

Headers page(std::string type, std::string policy) {
  return {{"Content-Type", std::move(type)}, {"Content-Security-Policy", std::move(policy)}};
}

TEST(WorkspacePageHeaders, OnlyTheTwoWorkspaceIndexPagesServedAsHtmlAreRelaxed) {
  const std::string kWorkflow = "http://app.localhost/workflow-workspace/index.html";
  const std::string kPlugins = "http://app.localhost/plugins-workspace/index.html";
  struct Case {
    std::string name;
    std::string url;
    Headers in;
    Headers out;
  };
  const std::vector<Case> cases = {
      {"no space after the semicolon", kPlugins,
       page("text/html", "default-src 'self';frame-ancestors 'none'"),
       page("text/html", "default-src 'self'; frame-ancestors 'self'")},
      {"query ignored", kWorkflow + "?a=1", page("text/html", "frame-ancestors 'none'"),
       page("text/html", "frame-ancestors 'self'")},
      {"custom-scheme form of the origin", "app://localhost/workflow-workspace/index.html",
       page("text/html", "frame-ancestors 'none'"), page("text/html", "frame-ancestors 'self'")},
      {"empty parts stay, trailing semicolon", kWorkflow,
       page("text/html", " frame-ancestors 'none' ;; img-src x;"),
       page("text/html", "frame-ancestors 'self'; ; img-src x; ")},
      {"charset parameter", kWorkflow, page("text/html; charset=utf-8", "frame-ancestors 'none'"),
       page("text/html; charset=utf-8", "frame-ancestors 'none'")},
      {"no such directive", kWorkflow, page("text/html", "default-src 'self'"),
       page("text/html", "default-src 'self'")},
      {"two spaces", kWorkflow, page("text/html", "frame-ancestors  'none'"),
       page("text/html", "frame-ancestors  'none'")},
      {"capitals", kWorkflow, page("text/html", "FRAME-ANCESTORS 'NONE'"),
       page("text/html", "FRAME-ANCESTORS 'NONE'")},
      {"other page", "http://app.localhost/index.html", page("text/html", "frame-ancestors 'none'"),
       page("text/html", "frame-ancestors 'none'")},
      {"other file in the folder", "http://app.localhost/workflow-workspace/app.html",
       page("text/html", "frame-ancestors 'none'"), page("text/html", "frame-ancestors 'none'")},
      {"path case", "http://app.localhost/Workflow-Workspace/index.html",
       page("text/html", "frame-ancestors 'none'"), page("text/html", "frame-ancestors 'none'")},
      {"no content type",
       kWorkflow,
       {{"Content-Security-Policy", "frame-ancestors 'none'"}},
       {{"Content-Security-Policy", "frame-ancestors 'none'"}}},
      {"non-text policy", kWorkflow, page("text/html", "frame-ancestors 'none'; x\x01"),
       page("text/html", "frame-ancestors 'none'; x\x01")},
      {"no policy", kWorkflow, {{"Content-Type", "text/html"}}, {{"Content-Type", "text/html"}}},
      {"header names in any case; only the first policy counts and stays alone",
       kPlugins,
       {{"content-type", "text/html"},
        {"content-security-policy", "frame-ancestors 'none'"},
        {"X-Other", "1"},
        {"Content-Security-Policy", "script-src 'none'"}},
       {{"content-type", "text/html"},
        {"content-security-policy", "frame-ancestors 'self'"},
        {"X-Other", "1"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_hook(c.url, c.in), c.out) << c.name;
}

// The page is the one the engine reads from the request URL, whatever the text looks like.
TEST(WorkspacePageHeaders, ThePageIsReadFromTheUrlAsTheEngineReadsIt) {
  const struct {
    const char* url;
    bool relaxed;
  } cases[] = {
      {"http://app.localhost/workflow-workspace/./index.html", true},
      {"http://app.localhost/x/../plugins-workspace/index.html", true},
      {"http://app.localhost/workflow-workspace/%2e/index.html", true},
      {"http://app.localhost\\workflow-workspace\\index.html", true},
      {"http://APP.LOCALHOST:80/workflow-workspace/index.html#top", true},
      {"http://app.localhost/workflow-workspace/ind\tex.html", true},
      {" app://localhost/plugins-workspace/index.html", true},
      // Texts whose path, after a hand-split at "://", looks like a workspace page but is not.
      {"http://app.localhost\\x/workflow-workspace/index.html", false},  // path "/x/workflow-workspace/..."
      {"http://[app.localhost/workflow-workspace/index.html", false},    // does not parse
      {"http://app.localhost/workflow-workspace/index.html/..", false},  // path "/workflow-workspace/"
      {"http://app.localhost/workflow-workspace/index%2Ehtml", false},   // an encoded dot stays encoded
  };
  for (const auto& c : cases) {
    Headers expected = page("text/html", c.relaxed ? "frame-ancestors 'self'" : "frame-ancestors 'none'");
    EXPECT_EQ(run_hook(c.url, page("text/html", "frame-ancestors 'none'")), expected) << c.url;
  }
}

class HookedWindows : public wintest::WindowsTest {
 protected:
  framework::Context context() override {
    framework::Context ctx;
    ctx.assets = [](const framework::SchemeRequest&) {
      return framework::SchemeResponse{
          200,
          {{"Content-Type", "text/html"}, {"Content-Security-Policy", "frame-ancestors 'none'"}},
          "<html>"};
    };
    return ctx;
  }
};

TEST_F(HookedWindows, ApplicationWindowsServeWorkspacesWithTheRelaxedPolicy) {
  ASSERT_TRUE(on_main([&] { return windows::create_loading_window(app); }).has_value());
  ASSERT_TRUE(app.create_window("plain", framework::WebviewUrl::app("/")).has_value());
  auto fetch = [&](std::string webview) {
    auto r = app.fetch_scheme(framework::SchemeRequest{
        .url = "http://app.localhost/workflow-workspace/index.html", .webview_label = std::move(webview)});
    EXPECT_TRUE(r.has_value());
    return r ? r->headers.at(1).second : std::string();
  };
  EXPECT_EQ(fetch("loading"), "frame-ancestors 'self'");
  EXPECT_EQ(fetch("plain"), "frame-ancestors 'none'") << "a window without the hook keeps the policy";
}

}  // namespace
