#include "config/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <openssl/evp.h>

#include "base/panic.hpp"
#include "config/embedded_assets.hpp"
#include "config/framework_glue.hpp"

namespace config {
namespace {

ContextSettings test_settings() {
  ContextSettings s;
  s.web_host = "web.example.test";
  s.updater_pubkey = "cHVia2V5";
  s.tex_engine_host = "tex.example.test";
  s.tex_package_proxy_host = "ctan.example.test";
  s.latex_service_host = "latex.example.test";
  s.document_conversion_host = "convert.example.test";
  s.package_cdn_host = "cdn.example.test";
  return s;
}

Context make(const ContextSettings& s) {
  std::optional<Context> slot;
  context::generate(slot, AssetTable(embedded_assets()), s);
  EXPECT_TRUE(slot);
  return std::move(*slot);
}

TEST(Context, IdentityWindowAndPackage) {
  Context c = make(test_settings());
  EXPECT_EQ(c.config.identity.product_name, "Brevaro Lyceo");
  EXPECT_EQ(c.config.identity.main_binary_name, "ZuvuzerAvivi");
  EXPECT_EQ(c.config.identity.version, "3.3.4");
  EXPECT_EQ(c.config.identity.identifier, "ai.kelmora.lyceo");
  ASSERT_EQ(c.config.app.windows.size(), 1u);
  const WindowEntry& w = c.config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_FALSE(w.title);
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_FALSE(w.create);  // nothing opens a window from the configuration
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.drag_drop);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.use_https_scheme);
  EXPECT_EQ(c.config.app.security.capabilities,
            (std::vector<std::string>{"windows-main", "lyceo-sign-in", "windows-loading", "windows-voice-orb",
                                      "computer-main"}));
  EXPECT_FALSE(c.config.app.security.freeze_prototype);
  EXPECT_FALSE(c.config.app.security.disable_csp_modification);
  EXPECT_FALSE(c.config.app.security.asset_protocol);
  EXPECT_FALSE(c.config.app.security.isolation);
  EXPECT_FALSE(c.config.app.global_script_api);
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.bundle.external_bin, std::vector<std::string>{"sidecars/diroziriduz-oza"});
  EXPECT_EQ(c.config.bundle.icons.size(), 5u);

  EXPECT_EQ(c.package.name, "Brevaro Lyceo");
  EXPECT_EQ(c.package.version, (SemVer{3, 3, 4, "", ""}));
  EXPECT_EQ(c.package.authors, "Brevaro");
  EXPECT_EQ(c.package.description, "AI-powered academic paper writing platform");
  EXPECT_EQ(c.package.crate_name, "brevaro-pro");
  EXPECT_FALSE(c.app_icon);
  EXPECT_EQ(c.default_window_icon.rgba.size(), 1024u);
  EXPECT_EQ(c.default_window_icon.rgba[3], 0);                       // corner: transparent
  EXPECT_EQ(c.default_window_icon.rgba[(8 * 16 + 8) * 4 + 3], 255);  // centre: the logo
  EXPECT_FALSE(c.global_scripts);

  ASSERT_TRUE(c.authority.access);
  EXPECT_EQ(c.authority.access->allowed.size(), 186u);
  EXPECT_EQ(c.authority.tables.size(), 24u);
  ASSERT_TRUE(c.assets);
  EXPECT_TRUE(c.assets->get("/index.html"));
}

TEST(Context, ContentSecurityPolicy) {
  EXPECT_EQ(content_security_policy(test_settings()),
            "default-src 'self'; "
            "connect-src 'self' data: ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:* "
            "https://tex.example.test https://ctan.example.test https://latex.example.test "
            "https://convert.example.test; "
            "font-src 'self' data:; "
            "img-src 'self' data: blob: http://127.0.0.1:* https:; "
            "media-src 'self' data: blob: http://127.0.0.1:* https://web.example.test; "
            "style-src 'self' 'unsafe-inline' https://cdn.example.test; "
            "script-src 'self' 'wasm-unsafe-eval' blob:; "
            "worker-src 'self' blob:; "
            "frame-src 'self' mcp-app: http://mcp-app.localhost; "
            "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(make(test_settings()).config.app.security.csp, content_security_policy(test_settings()));
}

TEST(Context, PluginSettings) {
  Context c = make(test_settings());
  ASSERT_EQ(c.config.plugins.size(), 2u);
  EXPECT_EQ(c.config.plugins.at("deep-link"), R"({"desktop":{"schemes":["vuvuver"]}})");
  EXPECT_EQ(c.config.plugins.at("updater"),
            R"({"endpoints":["https://web.example.test/api/update/check?target={{target}}&arch={{arch}})"
            R"(&current_version={{current_version}}&channel=stable"],"pubkey":"cHVia2V5"})");
  EXPECT_EQ(c.config.deep_link.desktop_schemes, std::vector<std::string>{"vuvuver"});
}

TEST(Context, BuiltInReleaseKeyIsATwoLinePublicKey) {
  const std::string key = build_settings().updater_pubkey;
  EXPECT_EQ(key.size(), 152u);
  std::string decoded(key.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  ASSERT_GT(n, 0);
  decoded.resize(static_cast<size_t>(n));
  EXPECT_TRUE(decoded.starts_with("untrusted comment: "));
  size_t nl = decoded.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string line2 = decoded.substr(nl + 1, decoded.find('\n', nl + 1) - nl - 1);
  EXPECT_EQ(line2.size(), 56u);  // Base64 of "Ed", the key id and the 32-byte key
  EXPECT_TRUE(line2.starts_with("RW"));
}

// A debug build trusts a development server only when the run was started with it named, and only a
// loopback one: whoever listens on the usual port is not trusted by itself.
TEST(Context, DevelopmentUrlOnlyWhenEnabledAndNamedByTheRun) {
  struct Case {
    bool enabled;
    std::optional<std::string> named;
    std::optional<std::string> dev_url;
  };
  for (const Case& c : std::vector<Case>{
           {false, std::nullopt, std::nullopt},
           {false, "http://localhost:14520/", std::nullopt},
           {true, std::nullopt, std::nullopt},
           {true, "http://localhost:14520/", "http://localhost:14520/"},
           {true, "http://127.0.0.1:5173", "http://127.0.0.1:5173/"},
           {true, "http://example.com:14520/", std::nullopt},
           {true, "file:///tmp/index.html", std::nullopt},
           {true, "not a url", std::nullopt},
       }) {
    ContextSettings s = test_settings();
    s.dev_url_enabled = c.enabled;
    s.dev_server = c.named;
    Context context = make(s);
    EXPECT_EQ(context.config.build.dev_url, c.dev_url) << c.named.value_or("(none)");
    EXPECT_EQ(classify_origin("http://localhost:14520/", origin_policy(context.config), false).local,
              c.dev_url == "http://localhost:14520/")
        << c.named.value_or("(none)");
  }
}

// The development page is trusted as a window's own page, never as a frame inside one of ours nor as
// a child webview: a frame of that origin gets nothing of the window's grants.
TEST(Context, DevelopmentOriginOnlyAsAWindowsOwnPage) {
  ContextSettings s = test_settings();
  s.dev_url_enabled = true;
  s.dev_server = "http://localhost:14520/";
  Context context = make(s);
  auto check = make_access_check(context.authority.access, origin_policy(context.config));
  struct Case {
    std::string webview;
    std::string url;
    std::string frame_origin;
    bool granted;
  };
  for (const Case& c : std::vector<Case>{
           {"main", "http://localhost:14520/index.html", "", true},
           {"main", "http://app.localhost/index.html", "", true},
           {"main", "http://app.localhost/index.html", "http://localhost:14520", false},
           {"main", "http://localhost:14520/index.html", "http://localhost:14520", false},
           {"main-panel", "http://localhost:14520/index.html", "", false},
       }) {
    framework::InvokeMessage call;
    call.command = "lyceo_status";
    call.window_label = "main";
    call.webview_label = c.webview;
    call.url = c.url;
    call.frame_origin = c.frame_origin;
    auto grants = check(call);
    EXPECT_EQ(grants.has_value(), c.granted) << c.webview << " " << c.url << " " << c.frame_origin;
    if (!grants) {
      EXPECT_EQ(grants.error(), framework::Json("Command lyceo_status not allowed by ACL"));
    }
  }
}

TEST(SemVer, Parse) {
  EXPECT_EQ(parse_semver("3.3.4"), (SemVer{3, 3, 4, "", ""}));
  EXPECT_EQ(parse_semver("1.0.0-rc.1+build.5"), (SemVer{1, 0, 0, "rc.1", "build.5"}));
  for (const char* bad : {"3.3", "3.3.4.5", "03.3.4", "3.3.4-", "3.3.4-01", "a.b.c", "", "3..4", "3.3.4+"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  size_t stack = 0;
  Context c = context::build_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return make(test_settings());
  });
  EXPECT_GE(stack, context::kContextThreadStack);
  EXPECT_EQ(c.config.identity.identifier, "ai.kelmora.lyceo");
}

// The build begun ahead of its use gives the context build_context gives, on the context thread, while
// its caller goes on; one never taken is joined when it goes.
TEST(ContextThread, ABuildBegunAheadGivesTheSameContext) {
  context::ContextBuild ahead{AssetTable(embedded_assets())};
  const Context direct = context::build_context(AssetTable(embedded_assets()));
  const Context taken = ahead.take();
  EXPECT_EQ(taken.config.identity.identifier, direct.config.identity.identifier);
  EXPECT_EQ(taken.package.version, direct.package.version);
  ASSERT_TRUE(taken.assets && direct.assets);
  EXPECT_EQ(taken.assets->size(), direct.assets->size());
  { context::ContextBuild never_taken{AssetTable(embedded_assets())}; }
}

TEST(ContextThreadDeathTest, AFailureWhileBuildingExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A host that makes a scope pattern fail to compile: the real failure path of building.
  ContextSettings broken = test_settings();
  broken.web_host = "web.example.test/(x)";
  EXPECT_EXIT(context::build_on_context_thread([&] { return make(broken); }), ::testing::ExitedWithCode(101),
              "the generated context panicked during creation: .*capabilities do not resolve");
  EXPECT_EXIT(context::build_on_context_thread([]() -> Context { base::panic("boom"); }),
              ::testing::ExitedWithCode(101), "panicked during creation: boom");
}

}  // namespace
}  // namespace config
