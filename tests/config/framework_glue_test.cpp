#include "config/framework_glue.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <future>
#include <map>

#include "config/embedded_assets.hpp"
#include "framework/main_thread.hpp"
#include "support/app_rig.hpp"

namespace config {
namespace {

namespace json = boost::json;
using framework::Invoke;
using framework::InvokeMessage;
using framework::InvokeResolver;

struct Answer {
  std::promise<std::pair<bool, json::value>> promise;
  std::future<std::pair<bool, json::value>> future = promise.get_future();
  InvokeResolver resolver() {
    return InvokeResolver([this](bool ok, json::value v) { promise.set_value({ok, std::move(v)}); });
  }
  std::pair<bool, json::value> get() {
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return {false, "timeout"};
    return future.get();
  }
};

// Stands in for the fetch and opener facilities: answers what their scope checks say.
class ScopedFacility : public framework::Plugin {
 public:
  explicit ScopedFacility(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool on_invoke(Invoke& invoke) override {
    const auto& args = invoke.args().as_object();
    std::string url(args.at("url").as_string());
    std::expected<void, std::string> r;
    if (name_ == "http") {
      r = fetch_scope_check(invoke, url);
    } else {
      std::optional<std::string> with;
      if (auto* w = args.if_contains("with"))
        with = std::string(w->as_string());
      r = opener_scope_check(invoke, url, with);
    }
    if (r) {
      invoke.resolver().resolve(nullptr);
    } else {
      invoke.resolver().reject(r.error());
    }
    return true;
  }

 private:
  std::string name_;
};

class Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextSettings s = build_settings();
    s.web_host = "web.example.test";
    std::optional<Context> slot;
    context::generate(slot, AssetTable(embedded_assets()), s);
    context_ = std::move(*slot);
    framework::AppBuilder b;
    b.invoke_handler([](Invoke& inv) {
      inv.resolver().resolve(json::value(inv.command()));
      return true;
    });
    app_.emplace(testrig::Options{.env_mode = testrig::Env::builder,
                                  .plugins = {std::make_shared<ScopedFacility>("http"),
                                              std::make_shared<ScopedFacility>("opener")},
                                  .context = to_framework_context(context_),
                                  .run_loop = true},
                 std::move(b));
    handle_ = app_->handle;
  }
  void TearDown() override { app_.reset(); }
  std::pair<bool, json::value> call(std::string key, std::string window, std::string url,
                                    json::object args = {}, std::string webview = "",
                                    std::string frame_origin = "") {
    Answer a;
    handle_.invoke(InvokeMessage{std::move(key), std::move(args), window, webview.empty() ? window : webview,
                                 std::move(url), std::nullopt, std::move(frame_origin)},
                   a.resolver());
    return a.get();
  }

  Context context_;
  std::optional<testrig::App> app_;
  framework::AppHandle handle_;
};

constexpr const char* kPage = "http://app.localhost/index.html";

TEST_F(Glue, TheAccessCheckRunsBeforeEveryCall) {
  using R = std::pair<bool, json::value>;
  EXPECT_EQ(call("frontend_log", "main", kPage), (R{true, "frontend_log"}));
  EXPECT_EQ(call("frontend_log", "loading", kPage), (R{false, "Command frontend_log not allowed by ACL"}));
  EXPECT_EQ(call("frontend_log", "main", "http://mcp-app.localhost/x.html"),
            (R{false, "Command frontend_log not allowed by ACL"}));
  EXPECT_EQ(call("frontend_log", "main", kPage, {}, "bv-browser-panel-tab-1"),
            (R{false, "Command frontend_log not allowed by ACL"}));
  EXPECT_EQ(call("no_such_command", "main", kPage), (R{false, "Command no_such_command not allowed by ACL"}));
  EXPECT_EQ(call("plugin:http|fetch", "voice-orb", kPage, {{"url", "http://127.0.0.1:1/"}}),
            (R{false, "Command plugin:http|fetch not allowed by ACL"}));
}

TEST_F(Glue, AFramedPageGetsNoneOfTheGrantsOfThePageThatFramesIt) {
  using R = std::pair<bool, json::value>;
  const R refused{false, "Command frontend_log not allowed by ACL"};
  EXPECT_EQ(call("frontend_log", "main", kPage, {}, "", "http://app.localhost"), (R{true, "frontend_log"}));
  EXPECT_EQ(call("frontend_log", "main", kPage, {}, "", "https://evil.example"), refused);
  EXPECT_EQ(call("frontend_log", "main", kPage, {}, "", "null"), refused);
  EXPECT_EQ(call("frontend_log", "main", kPage, {}, "", "http://mcp-app.localhost"), refused);
  EXPECT_EQ(call("frontend_log", "main", kPage, {}, "", "https://app.localhost"), refused);
}

TEST_F(Glue, FacilitiesCheckUrlsAgainstTheScopeOfTheirGrant) {
  using R = std::pair<bool, json::value>;
  EXPECT_EQ(call("plugin:http|fetch", "main", kPage, {{"url", "http://127.0.0.1:4123/x"}}),
            (R{true, nullptr}));
  EXPECT_EQ(call("plugin:http|fetch", "main", kPage, {{"url", "https://elsewhere.test/"}}),
            (R{false, "url not allowed on the configured scope: https://elsewhere.test/"}));
  EXPECT_EQ(call("plugin:opener|open_url", "main", kPage, {{"url", "https://any.test/"}}),
            (R{true, nullptr}));
  EXPECT_EQ(call("plugin:opener|open_url", "lyceo-sign-in", kPage, {{"url", "https://any.test/"}}),
            (R{false, "Not allowed to open url https://any.test/"}));
  EXPECT_EQ(call("plugin:opener|open_url", "lyceo-sign-in", kPage,
                 {{"url", "https://web.example.test/auth/authorize?x=1"}}),
            (R{true, nullptr}));
  EXPECT_EQ(
      call("plugin:opener|open_url", "main", kPage, {{"url", "https://any.test/"}, {"with", "firefox"}}),
      (R{false, "Not allowed to open url https://any.test/ with firefox"}));
}

TEST_F(Glue, TheAppSchemeServesTheEmbeddedFrontEnd) {
  auto page = handle_.fetch_scheme({"GET", "http://app.localhost/voice-status", {}, "", "main"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, *context_.assets->get("/voice-status.html"));
  std::map<std::string, std::string> headers(page->headers.begin(), page->headers.end());
  EXPECT_EQ(headers.at("Content-Type"), "text/html");
  EXPECT_TRUE(headers.at("Content-Security-Policy").starts_with("default-src 'self'; connect-src"));
  EXPECT_NE(headers.at("Content-Security-Policy").find(std::string(context_.assets->global_hashes()[0])),
            std::string::npos);

  auto route = handle_.fetch_scheme({"GET", "http://app.localhost/settings/profile?tab=1", {}, "", "main"});
  ASSERT_TRUE(route);
  EXPECT_EQ(route->body, *context_.assets->get("/index.html"));
}

// The asset served is the one the engine takes the URL to name, not what a split at "://" finds.
TEST_F(Glue, TheAppSchemeServesThePageTheEngineReadsFromTheUrl) {
  auto serve = [&](const char* url) {
    return serve_app_request(*context_.assets, "default-src 'self'", framework::SchemeRequest{.url = url});
  };
  const struct {
    const char* url;
    const char* asset;  // nullptr: not found
  } cases[] = {
      {"http://app.localhost\\voice-status", "/voice-status.html"},
      {"http://app.localhost/x/../voice-status", "/voice-status.html"},
      {"http://app.localhost/voice-st\tatus", "/voice-status.html"},
      {"HTTP://APP.LOCALHOST/voice-status#x", "/voice-status.html"},
      {"app://localhost/./voice-status", "/voice-status.html"},
      {"http://app.localhost\\x/voice-status", "/index.html"},  // path "/x/voice-status", an app route
      {"http://[app.localhost/voice-status", nullptr},          // does not parse
  };
  for (const auto& c : cases) {
    auto page = serve(c.url);
    if (!c.asset) {
      EXPECT_EQ(page.status, 404) << c.url;
      continue;
    }
    EXPECT_EQ(page.status, 200) << c.url;
    EXPECT_EQ(page.body, *context_.assets->get(c.asset)) << c.url;
  }
}

TEST_F(Glue, FrameworkContextCarriesTheConfiguration) {
  framework::Context fw = to_framework_context(context_);
  EXPECT_EQ(fw.identifier, "ai.kelmora.lyceo");
  EXPECT_EQ(fw.product_name, "Brevaro Lyceo");
  EXPECT_EQ(fw.version, "3.3.4");
  ASSERT_EQ(fw.windows.size(), 1u);
  EXPECT_FALSE(fw.windows[0].create);
  EXPECT_EQ(fw.windows[0].url.value, "index.html");
  EXPECT_EQ(json::serialize(fw.plugin_settings.at("deep-link")), R"({"desktop":{"schemes":["vuvuver"]}})");
  EXPECT_EQ(fw.plugin_settings.at("updater").at("pubkey").as_string(), context_.config.updater.pubkey);
  EXPECT_EQ(fw.default_icon_rgba.size(), 1024u);
  EXPECT_EQ(fw.dev_url, context_.config.build.dev_url);
}

}  // namespace
}  // namespace config
