#include "config/access_check.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

const AccessTable& table() {
  static const AccessTable t = [] {
    auto r = resolve_access_table(build_permission_tables(),
                                  application_capabilities({"web.example.test", 15310}));
    if (!r)
      throw std::runtime_error(r.error());
    return std::move(*r);
  }();
  return t;
}

constexpr const char* kOwnPage = "http://app.localhost/index.html";

struct AccessCase {
  const char* key;
  const char* window;
  const char* webview;  // nullptr: the same as the window
  const char* url;
  bool allowed;
  bool foreign_webview = false;
};

TEST(AccessCheck, TableOfCallers) {
  const char* own = kOwnPage;
  const AccessCase cases[] = {
      // window facility
      {"plugin:window|close", "voice-orb", nullptr, own, false},
      {"plugin:window|close", "main-3", nullptr, own, true},
      {"plugin:window|close", "lyceo-sign-in", nullptr, own, true},
      {"plugin:window|destroy", "main", nullptr, own, false},
      {"plugin:window|set_title", "main", nullptr, own, false},
      // events
      {"plugin:event|emit_to", "loading", nullptr, own, false},
      {"plugin:event|emit", "loading", nullptr, own, true},
      {"plugin:event|emit_to", "voice-orb", nullptr, own, true},
      {"plugin:event|emit", "voice-orb", nullptr, own, false},
      {"plugin:event|listen", "companion-window", nullptr, own, false},
      // store
      {"plugin:store|set", "loading", nullptr, own, false},
      {"plugin:store|get", "loading", nullptr, own, true},
      {"plugin:store|get_store", "loading", nullptr, own, true},
      {"plugin:store|load", "loading", nullptr, own, true},
      {"plugin:store|has", "main", nullptr, own, false},
      {"plugin:store|reload", "main", nullptr, own, false},
      {"plugin:store|set", "main", nullptr, own, true},
      // ungranted facility commands
      {"plugin:websocket|connect", "main", nullptr, own, false},
      {"plugin:updater|download_and_install", "main", nullptr, own, false},
      {"plugin:updater|check", "main", nullptr, own, true},
      {"plugin:opener|open_path", "main", nullptr, own, false},
      {"plugin:opener|reveal_item_in_dir", "main", nullptr, own, false},
      // computer-main reaches only the main window's own webview
      {"computer_menu_update", "main", "main", own, true},
      {"computer_menu_update", "main-2", nullptr, own, false},
      {"computer_menu_update", "workflow-1", nullptr, own, false},
      {"computer_menu_update", "main", "side-view", own, false},
      {"computer_status", "main-2", nullptr, own, true},
      {"computer_status", "main", "side-view", own, true},
      // loading window
      {"await_initialization", "loading", nullptr, own, true},
      {"await_initialization", "main", nullptr, own, true},
      {"frontend_log", "loading", nullptr, own, false},
      // label patterns are whole and case-sensitive
      {"frontend_log", "main-", nullptr, own, true},
      {"frontend_log", "Main", nullptr, own, false},
      {"frontend_log", "mainx", nullptr, own, false},
      {"frontend_log", "chat-7", nullptr, own, true},
      {"frontend_log", "workflow-a", nullptr, own, true},
      {"frontend_log", "companion-window", nullptr, own, false},
      // ungranted and unknown keys
      {"save_image", "main", nullptr, own, false},
      {"save_image", "lyceo-sign-in", nullptr, own, false},
      {"no_such_command", "main", nullptr, own, false},
      {"plugin:nothing|here", "main", nullptr, own, false},
      // fetch
      {"plugin:http|fetch", "loading", nullptr, own, false},
      {"plugin:http|fetch", "voice-orb", nullptr, own, false},
      {"plugin:http|fetch", "main", nullptr, own, true},
      {"plugin:http|fetch", "lyceo-sign-in", nullptr, own, false},
      // sign-in window
      {"lyceo_sign_in", "lyceo-sign-in", nullptr, own, true},
      {"lyceo_sign_in", "main", nullptr, own, false},
      {"lyceo_status", "lyceo-sign-in", nullptr, own, true},
      {"lyceo_status", "main", nullptr, own, true},
      {"lyceo_sign_out", "main", nullptr, own, true},
      {"get_startup_status", "lyceo-sign-in", nullptr, own, true},
      {"get_startup_status", "main", nullptr, own, false},
      {"get_startup_status", "loading", nullptr, own, false},
      {"get_startup_status", "voice-orb", nullptr, own, false},
      {"retry_startup", "lyceo-sign-in", nullptr, own, true},
      {"retry_startup", "loading", nullptr, own, false},
      {"retry_startup", "main", nullptr, own, false},
      {"retry_startup", "voice-orb", nullptr, own, false},
      // origins: only the application's own pages are local
      {"frontend_log", "main", nullptr, "https://example.com/", false},
      {"frontend_log", "main", nullptr, "mcp-app://localhost/tool.html", false},
      {"frontend_log", "main", nullptr, "http://mcp-app.localhost/tool.html", false},
      {"plugin:event|listen", "main", nullptr, "http://mcp-app.localhost/", false},
      {"frontend_log", "main", nullptr, "http://app.localhost:8080/", false},
      {"frontend_log", "main", nullptr, "http://app.localhost:80/", true},  // the default port is none
      {"frontend_log", "main", nullptr, "http://user@app.localhost/", false},
      {"frontend_log", "main", nullptr, "http://app.localhost.evil.test/", false},
      {"frontend_log", "main", nullptr, "app://localhost/index.html", true},
      {"frontend_log", "main", nullptr, "https://app.localhost/index.html", false},  // not served by us
      {"frontend_log", "main", nullptr, "not a url", false},
      // a browser panel's webview is never local, whatever page it shows
      {"frontend_log", "main", "bv-browser-panel-1", own, false, true},
  };
  const OriginPolicy policy = default_origin_policy(std::nullopt);
  for (const auto& c : cases) {
    Caller caller{c.window, c.webview ? c.webview : c.window,
                  classify_origin(c.url, policy, c.foreign_webview)};
    auto result = check_access(table(), c.key, caller);
    EXPECT_EQ(result.has_value(), c.allowed)
        << c.key << " from " << c.window << "/" << caller.webview_label << " at " << c.url;
    if (!result) {
      EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
    } else {
      EXPECT_EQ(result->size(), 1u) << "no caller has two grants for one command: " << c.key;
    }
  }
}

TEST(AccessCheck, DevelopmentOriginIsLocalOnlyWhenConfigured) {
  const OriginPolicy without = default_origin_policy(std::nullopt);
  const OriginPolicy with = default_origin_policy("http://localhost:14520/");
  EXPECT_FALSE(classify_origin("http://localhost:14520/index.html", without, false).local);
  EXPECT_TRUE(classify_origin("http://localhost:14520/index.html", with, false).local);
  EXPECT_TRUE(classify_origin("http://LOCALHOST:14520/x?y#z", with, false).local);
  EXPECT_FALSE(classify_origin("http://localhost:14521/", with, false).local);
  EXPECT_FALSE(classify_origin("https://localhost:14520/", with, false).local);
  EXPECT_FALSE(classify_origin("http://127.0.0.1:14520/", with, false).local);
  EXPECT_FALSE(classify_origin("http://localhost:14520/", with, true).local);
}

// User info, backslashes and escapes in a page URL cannot make another host pass for the
// development origin, nor hide it: the check reads the host the engine reads.
TEST(AccessCheck, DevelopmentOriginIsTheHostTheEngineReads) {
  const OriginPolicy with = default_origin_policy("http://localhost:14520/");
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:14520@evil.test/", false}, {"http://evil.test\\@localhost:14520/", false},
      {"http://localhost:14520#@evil.test/", true}, {"http://a@b@localhost:14520/", true},
      {"http://[::1]@localhost:14520/", true},      {"http:\\\\localhost:14520\\x", true},
      {"http://loc%61lhost:14520/", true},          {"http://localhost.:14520/", false},
      {"http://localhost:14520:80/", false},        {"http://localhost:014520/", true},
  };
  for (const auto& [url, local] : cases)
    EXPECT_EQ(classify_origin(url, with, false).local, local) << url;
}

TEST(AccessCheck, GrantsCarryTheirScopeReference) {
  const OriginPolicy policy = default_origin_policy(std::nullopt);
  Caller main{"main", "main", classify_origin(kOwnPage, policy, false)};
  auto fetch = check_access(table(), "plugin:http|fetch", main);
  ASSERT_TRUE(fetch);
  ASSERT_EQ(fetch->size(), 1u);
  EXPECT_EQ((*fetch)[0]->scope, 2u);
  Caller sign_in{"lyceo-sign-in", "lyceo-sign-in", main.origin};
  auto open = check_access(table(), "plugin:opener|open_url", sign_in);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)[0]->scope, 1u);
}

TEST(AccessCheck, OwnCommandsUncheckedOnlyWithoutAnAppTableAndOnlyForLocalCallers) {
  AccessTable bare;  // no application table, no grants
  const OriginPolicy policy = default_origin_policy(std::nullopt);
  Caller local{"anything", "anything", classify_origin(kOwnPage, policy, false)};
  Caller remote{"anything", "anything", classify_origin("https://example.com/", policy, false)};
  EXPECT_TRUE(check_access(bare, "frontend_log", local));
  EXPECT_FALSE(check_access(bare, "frontend_log", remote));
  EXPECT_FALSE(check_access(bare, "plugin:window|close", local));
}

}  // namespace
}  // namespace config
