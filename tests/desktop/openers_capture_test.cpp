// The opener list cache, and the browser-panel capture's page-change handler on the framework's
// webview events.

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "browser_panel/capture_page_change.hpp"
#include "desktop/opener_cache.hpp"
#include "desktop/opener_list.hpp"
#include "framework/app.hpp"
#include "framework/headless.hpp"
#include "support/app_rig.hpp"

namespace {

using namespace std::chrono_literals;
using file_openers::OpenerApp;
using file_openers::OpenerCache;

struct CountingLookup {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  OpenerCache::Lookup fn() const {
    return [calls = calls](std::string_view path) {
      ++*calls;
      return std::vector<OpenerApp>{
          {.name = "Editor for " + std::string(path), .icon = std::nullopt, .is_default = true}};
    };
  }
};

TEST(OpenerCache, FreshForSixtyWholeSecondsAndRefilledAfter) {
  auto clock = std::make_shared<base::ManualClock>();
  CountingLookup lookup;
  OpenerCache cache(lookup.fn(), clock);
  auto first = cache.get("C:\\a.txt");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "Editor for C:\\a.txt");
  clock->advance(59999ms);
  auto again = cache.get("C:\\a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(file_openers::openers_json(*again), file_openers::openers_json(*first));
  EXPECT_EQ(*lookup.calls, 1);
  clock->advance(1ms);  // 60 s exactly: stale
  ASSERT_TRUE(cache.get("C:\\a.txt"));
  EXPECT_EQ(*lookup.calls, 2);
  clock->advance(59s);  // the refill gave the entry a new fill time
  ASSERT_TRUE(cache.get("C:\\a.txt"));
  EXPECT_EQ(*lookup.calls, 2);
}

TEST(OpenerCache, PathsAreComparedByteForByte) {
  auto clock = std::make_shared<base::ManualClock>();
  CountingLookup lookup;
  OpenerCache cache(lookup.fn(), clock);
  for (const char* path : {"C:\\Docs\\a.txt", "c:\\docs\\a.txt", "C:\\Docs\\", "C:\\Docs", "", ""})
    ASSERT_TRUE(cache.get(path));
  EXPECT_EQ(*lookup.calls, 5);  // the empty path is cached like any other key
}

TEST(OpenerCache, AFullMapIsEmptiedBeforeTheNextStore) {
  auto clock = std::make_shared<base::ManualClock>();
  CountingLookup lookup;
  OpenerCache cache(lookup.fn(), clock);
  auto size = [&] { return (*cache.entries().lock())->size(); };
  for (int i = 0; i < 127; ++i)
    ASSERT_TRUE(cache.get("p" + std::to_string(i)));
  ASSERT_TRUE(cache.get("p127"));
  EXPECT_EQ(size(), 128u);
  ASSERT_TRUE(cache.get("p5"));  // a fresh hit changes nothing
  EXPECT_EQ(size(), 128u);
  ASSERT_TRUE(cache.get("new"));
  EXPECT_EQ(size(), 1u);

  // Refreshing a stale entry of a full map empties it too.
  for (int i = 0; i < 127; ++i)
    ASSERT_TRUE(cache.get("q" + std::to_string(i)));
  ASSERT_EQ(size(), 128u);
  clock->advance(60s);
  ASSERT_TRUE(cache.get("new"));
  EXPECT_EQ(size(), 1u);
  EXPECT_TRUE((*cache.entries().lock())->contains("new"));
}

TEST(OpenerCache, PoisonedLockIsTheOnlyFailure) {
  CountingLookup lookup;
  OpenerCache cache(lookup.fn(), std::make_shared<base::ManualClock>());
  ASSERT_TRUE(cache.get("a"));
  cache.entries().lock()->poison();
  auto failed = cache.get("b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), file_openers::poisoned_text);
  EXPECT_EQ(cache.get("a").error(), file_openers::poisoned_text);
  EXPECT_EQ(*lookup.calls, 1);
  EXPECT_EQ(cache.entries().lock_ignoring_poison()->size(), 1u);
}

TEST(ListOpeners, PlatformListIsEmptyAndJobFailuresAreWrapped) {
  runtime::Runtime rt(runtime::Options{.workers = 1, .blocking_threads = 1});
  auto listed = runtime::block_on(rt, [&]() { return file_openers::list_openers(rt, "C:\\a.txt"); });
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(file_openers::openers_json(**listed), "[]");
  EXPECT_EQ(
      file_openers::openers_json({{.name = "Editor", .icon = std::nullopt, .is_default = true},
                                  {.name = "Viewer", .icon = "data:x", .is_default = false}}),
      R"([{"name":"Editor","icon":null,"default":true},{"name":"Viewer","icon":"data:x","default":false}])");

  file_openers::OpenerSource failing =
      [](std::string_view) -> std::expected<std::vector<OpenerApp>, std::string> {
    throw std::runtime_error("lookup broke");
  };
  auto panicked = runtime::block_on(rt, [&]() { return file_openers::list_openers(rt, "x", failing); });
  ASSERT_TRUE(panicked);
  ASSERT_FALSE(*panicked);
  EXPECT_TRUE(panicked->error().starts_with("Application lookup failed: ")) << panicked->error();
  EXPECT_NE(panicked->error().find("lookup broke"), std::string::npos) << panicked->error();

  file_openers::OpenerSource refusing =
      [](std::string_view) -> std::expected<std::vector<OpenerApp>, std::string> {
    return base::fail(file_openers::poisoned_text);
  };
  auto refused = runtime::block_on(rt, [&]() { return file_openers::list_openers(rt, "x", refusing); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), file_openers::poisoned_text);
}

TEST(MarkPageChanged, SetsTheFlagReleasesItsObjectsAndSucceeds) {
  auto flag = browser_panel_capture_windows::make_page_change_flag();
  auto sender = std::make_shared<int>(1);
  auto args = std::make_shared<int>(2);
  std::weak_ptr<int> sender_seen = sender, args_seen = args;
  EXPECT_EQ(browser_panel_capture_windows::mark_page_changed(flag, std::move(sender), std::move(args)),
            browser_panel_capture_windows::handler_ok);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(sender_seen.expired());
  EXPECT_TRUE(args_seen.expired());
  EXPECT_EQ(browser_panel_capture_windows::mark_page_changed(flag, nullptr, nullptr),
            browser_panel_capture_windows::handler_ok);
  EXPECT_TRUE(flag->load());
}

class PanelCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(testrig::Options{
        .env_mode = testrig::Env::exact,
        .backend = std::make_shared<browser_panel::EventBackend>(
            framework::make_headless_backend([](std::string_view) { return std::nullopt; }), events)});
    app = app_->handle;
    auto main = app.create_window("main", framework::WebviewUrl::app("/index.html"));
    ASSERT_TRUE(main);
    auto panel = main->add_child_webview(
        "browser-panel", framework::WebviewUrl::external("https://example.com/"), {0, 0}, {400, 300});
    ASSERT_TRUE(panel) << panel.error();
  }
  std::expected<browser_panel::CaptureWatch, std::string> begin() {
    return browser_panel::CaptureWatch::begin(events, "browser-panel", flag, cancelled);
  }
  void navigate(const std::string& url) {
    ASSERT_TRUE(app.get_webview("browser-panel")->navigate(framework::WebviewUrl::external(url)));
  }

  std::shared_ptr<browser_panel::WebviewEvents> events = std::make_shared<browser_panel::WebviewEvents>();
  browser_panel_capture_windows::PageChangeFlag flag = browser_panel_capture_windows::make_page_change_flag();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::optional<testrig::App> app_;
  framework::AppHandle app;
};

TEST_F(PanelCapture, AnUndisturbedCaptureIsAccepted) {
  auto watch = begin();
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ(events->handler_count("browser-panel"), 2u);
  EXPECT_TRUE(watch->check_completion());
  EXPECT_TRUE(watch->check_acceptance(true));
  EXPECT_EQ(watch->check_acceptance(false).error(), browser_panel::viewport_changed_text);
  watch->finish();
  EXPECT_EQ(events->handler_count("browser-panel"), 0u);
}

TEST_F(PanelCapture, NavigationsDuringTheCaptureRejectTheImage) {
  auto watch = begin();
  ASSERT_TRUE(watch);
  navigate("https://example.com/next");
  navigate("https://example.com/again");  // several events: the same effect as one
  EXPECT_EQ(watch->check_completion().error(), browser_panel::changed_or_cancelled_text);
  // The navigation itself went ahead.
  EXPECT_EQ(*app.get_webview("browser-panel")->url(), "https://example.com/again");
  watch->finish();
}

TEST_F(PanelCapture, ANavigationAfterThePreviewFailsTheAcceptance) {
  auto watch = begin();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->check_completion());
  ASSERT_TRUE(app.get_webview("browser-panel")->reload());
  EXPECT_EQ(watch->check_acceptance(true).error(), browser_panel::changed_during_capture_text);
  // The viewport test comes first.
  EXPECT_EQ(watch->check_acceptance(false).error(), browser_panel::viewport_changed_text);
  watch->finish();
}

TEST_F(PanelCapture, EventsAfterRemovalChangeNothing) {
  auto watch = begin();
  ASSERT_TRUE(watch);
  watch->finish();
  watch->finish();
  navigate("https://example.com/later");
  EXPECT_FALSE(flag->load());
  // Another main-window webview's navigation never reaches the panel's handlers.
  auto second = begin();
  ASSERT_TRUE(second);
  ASSERT_TRUE(app.get_window("main")->navigate(framework::WebviewUrl::app("/other.html")));
  EXPECT_TRUE(second->check_completion());
  second->finish();
}

TEST_F(PanelCapture, CancelledOrMissingWebview) {
  cancelled->store(true);
  auto watch = begin();
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), browser_panel::capture_cancelled_text);
  EXPECT_EQ(events->handler_count("browser-panel"), 0u);

  cancelled->store(false);
  auto missing = browser_panel::CaptureWatch::begin(events, "no-such-panel", flag, cancelled);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "webview not found");

  // A cancel that arrives during the preview fails the completion.
  auto running = begin();
  ASSERT_TRUE(running);
  cancelled->store(true);
  EXPECT_EQ(running->check_completion().error(), browser_panel::changed_or_cancelled_text);
  running->finish();

  // A closed panel takes its handlers with it; the clean-up after it is harmless.
  cancelled->store(false);
  auto closing = begin();
  ASSERT_TRUE(closing);
  ASSERT_TRUE(app.get_webview("browser-panel")->close());
  EXPECT_EQ(events->handler_count("browser-panel"), 0u);
  closing->finish();
}

}  // namespace
