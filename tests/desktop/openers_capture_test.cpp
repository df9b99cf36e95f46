// The opener list cache and the opener list.

#include <gtest/gtest.h>

#include "base/result.hpp"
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

}  // namespace
