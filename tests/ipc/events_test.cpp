// Typed events: the registry and its structural faults, the payloads that reach pages and native
// listeners, and the two listeners of the start-up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "browser_panel/browser_panel.hpp"
#include "desktop/menu_bar.hpp"
#include "framework/driver_client.hpp"
#include "lyceo/session_status.hpp"
#include "server/sqlite_migration.hpp"
#include "shell/events.hpp"
#include "startup/init_channel.hpp"
#include "support/ipc_app.hpp"

namespace test_events {
struct UnregisteredPing {};
BOOST_DESCRIBE_STRUCT(UnregisteredPing, (), ())
constexpr wire::Record wire_traits(const UnregisteredPing*) {
  return {.name = "UnregisteredPing"};
}
}  // namespace test_events

namespace {

namespace json = boost::json;
using fwtest::eventually;

TEST(TypedEvents, TheFiveEventsInOrder) {
  std::vector<std::string> names;
  for (const auto& e : shell::application_events().events())
    names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"loading-window-complete", "sqlite-migration-progress",
                                             "browser-panel-open-requested", "computer-menu-action",
                                             "lyceo-session-changed"}));
}

TEST(TypedEvents, StructuralFaultsPanic) {
  ipc::EventList list;
  list.add<LoadingWindowComplete>();
  try {
    list.add<LoadingWindowComplete>();
    FAIL() << "a second event of one name was accepted";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "Another event with name loading-window-complete is already registered!");
  }

  testrig::App bare(testrig::Options{.env_mode = testrig::Env::builder});
  auto& app = bare.handle;
  EXPECT_THROW((void)ipc::event_name<LoadingWindowComplete>(app), base::Panic) << "not mounted";
  ipc::mount_events(app, shell::application_events());
  EXPECT_EQ(ipc::event_name<LoadingWindowComplete>(app), "loading-window-complete");
  EXPECT_EQ(ipc::event_name<menu_bar::ComputerMenuAction>(app), "computer-menu-action");
  try {
    (void)ipc::emit(app, test_events::UnregisteredPing{});
    FAIL() << "an unregistered payload type was emitted";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "Event unregistered-ping not found in registry!");
  }
}

// The exit clears the registry with the other states while tasks run on: what a task announces after
// it is dropped, as the framework drops every event after the end, instead of panicking in the task.
TEST(TypedEvents, AnAnnouncementAfterTheExitIsDropped) {
  testrig::App running(testrig::Options{.env_mode = testrig::Env::builder, .run_loop = true});
  const framework::AppHandle app = running.handle;
  ipc::mount_events(app, shell::application_events());
  ASSERT_TRUE(ipc::emit(app, browser_panel::BrowserPanelOpenRequested{.url = "https://example.org/"}));
  app.exit(0);
  ASSERT_EQ(running.wait(), 0);
  ASSERT_EQ(app.try_state<ipc::EventRegistry>(), nullptr);
  std::expected<void, std::string> late;
  EXPECT_NO_THROW(
      late = ipc::emit(app, browser_panel::BrowserPanelOpenRequested{.url = "https://example.org/"}));
  EXPECT_TRUE(late);
}

class Events : public ::testing::Test {
 protected:
  ipctest::TestApp app{ipc::CommandTable{}};
};

TEST_F(Events, EmitReachesNativeListenersWithTheDeclaredJson) {
  std::mutex m;
  std::vector<json::value> got;
  app.handle.listen("browser-panel-open-requested", [&](const framework::Event& e) {
    std::lock_guard lock(m);
    got.push_back(e.payload);
  });
  ASSERT_TRUE(ipc::emit(app.handle, browser_panel::BrowserPanelOpenRequested{.url = "https://example.org/"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0], (json::object{{"url", "https://example.org/"}}));
}

TEST_F(Events, EveryMigrationEventPublishesTheWaitingStepAndBadPayloadsAreDropped) {
  std::atomic<int> published{0};
  auto id = shell::listen_sqlite_migration_progress(app.handle, [&] { ++published; });
  app.handle.emit_from_page("main", "sqlite-migration-progress",
                            json::object{{"type", "InProgress"}, {"value", 42}});
  app.handle.emit_from_page("main", "sqlite-migration-progress", json::object{{"type", "Done"}});
  app.handle.emit_from_page("main", "sqlite-migration-progress",
                            json::object{{"type", "InProgress"}, {"value", 300}});
  app.handle.emit_from_page("main", "sqlite-migration-progress", "nonsense");
  ASSERT_TRUE(eventually([&] { return published == 2; }));
  app.handle.unlisten(id);
  app.handle.emit_from_page("main", "sqlite-migration-progress", json::object{{"type", "Done"}});
  // Let the event thread drain what was emitted.
  std::atomic<bool> drained{false};
  app.handle.listen("drain", [&](const framework::Event&) { drained = true; });
  app.handle.emit("drain", nullptr);
  ASSERT_TRUE(eventually([&] { return drained.load(); }));
  EXPECT_EQ(published, 2);
}

// A page's payload reaches a typed listener as the text the page sent, read by the text rules: a key
// given twice, which a parsed value would silently collapse, is refused.
TEST(PageEvents, TypedListenersReadThePagesTextAndRefuseRepeatedKeys) {
  ipctest::TestApp app{ipc::CommandTable{},
                       testrig::Options{.env_mode = testrig::Env::builder, .driver_socket = true}};
  auto client = framework::DriverClient::connect(app.app->driver_socket().string());
  ASSERT_TRUE(client) << client.error();
  std::atomic<int> published{0};
  shell::listen_sqlite_migration_progress(app.handle, [&] { ++published; });
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"type":"InProgress","value":5,"value":6})", 0},
      {R"({"type":"Done","type":"Done"})", 0},
      {R"({"type":"Done"})", 1},
      {R"( { "type" : "InProgress" , "value" : 7 } )", 1},
  };
  int expected = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string line =
        R"({"id":)" + std::to_string(i + 1) +
        R"(,"op":"emit","webview":"main","event":"sqlite-migration-progress","payload":)" + cases[i].first +
        "}";
    ASSERT_TRUE(client->send_line(line));
    auto reply = client->read_raw_line(std::chrono::seconds(5));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"id":)" + std::to_string(i + 1) + R"(,"ok":true})");
    expected += cases[i].second;
    std::atomic<bool> drained{false};
    auto drain = app.handle.listen("drain", [&](const framework::Event&) { drained = true; });
    app.handle.emit("drain", nullptr);
    ASSERT_TRUE(eventually([&] { return drained.load(); }));
    app.handle.unlisten(drain);
    EXPECT_EQ(published, expected);
  }
}

TEST_F(Events, TheLoadingWindowSignalFiresOnce) {
  auto rx = shell::listen_loading_window_complete(app.handle);
  EXPECT_FALSE(rx.try_recv());
  app.handle.emit_from_page("main", "loading-window-complete", nullptr);
  app.handle.emit_from_page("main", "loading-window-complete", nullptr);
  auto got = rx.blocking_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST_F(Events, AOnceListenerRunsItsHandlerOnlyOnce) {
  std::atomic<int> calls{0};
  ipc::listen_once<LoadingWindowComplete>(app.handle,
                                          [&](framework::ListenerId, LoadingWindowComplete) { ++calls; });
  for (int i = 0; i < 5; ++i)
    app.handle.emit_from_page("main", "loading-window-complete", nullptr);
  std::atomic<bool> drained{false};
  app.handle.listen("drain", [&](const framework::Event&) { drained = true; });
  app.handle.emit("drain", nullptr);
  ASSERT_TRUE(eventually([&] { return drained.load(); }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
