// The account's commands as a page calls them.

#include "account/account_commands.hpp"

#include "account/page_guard.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "account_fixture.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace accttest;
using ipctest::err;
using ipctest::ok;

class AccountCommands : public AccountTest {
 protected:
  std::unique_ptr<ipctest::TestApp> make_app() {
    ipc::CommandTable table;
    desktop_account::install_account_commands(table);
    testrig::Options options;
    options.root = dir_.path;
    options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    return std::make_unique<ipctest::TestApp>(std::move(table), std::move(options));
  }
};

TEST_F(AccountCommands, DeviceIdAndGatewayToken) {
  auto app = make_app();
  EXPECT_EQ(app->call("get_device_id"), err("The account store is not initialized"));
  desktop_account::load_account_state(app->handle);

  auto id = app->call("get_device_id");
  ASSERT_TRUE(id.ok) << id;
  ASSERT_TRUE(id.value.is_string());
  EXPECT_EQ(id.value.as_string().size(), 36u);
  EXPECT_EQ(app->call("get_device_id"), id);

  const json::object stale{{"gatewayToken", "tok"}, {"expectedRevision", "x:1"}};
  EXPECT_EQ(app->call("save_gateway_token_if_current", stale),
            err("The account changed before its gateway token could be saved"));
  auto key = desktop_account::save_credentials_if_current(app->handle, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(app->call("save_gateway_token_if_current", {{"gatewayToken", "a b"}, {"expectedRevision", *key}}),
            err("Invalid gateway token"));
  EXPECT_EQ(
      app->call("save_gateway_token_if_current", {{"gatewayToken", "tok-1"}, {"expectedRevision", *key}}),
      ok(nullptr));
  auto stored = desktop_account::read_gateway_token(app->handle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->expose(), "tok-1");
  EXPECT_FALSE(app->call("save_gateway_token_if_current", {{"gatewayToken", "tok-1"}}).ok)
      << "a missing argument is the layer's own error";
}

// The commands run on the main thread: a transition lock held elsewhere (an account-bound step may
// hold it across network requests) is answered at once instead of stalling every window.
TEST_F(AccountCommands, WhileAnotherThreadHoldsTheTransitionLockTheyAnswerAtOnce) {
  auto app = make_app();
  desktop_account::load_account_state(app->handle);
  auto key = desktop_account::save_credentials_if_current(app->handle, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  const auto busy = err("Your account is being updated. Try opening Brevaro again shortly.");

  std::latch held(1);
  std::promise<void> release;
  std::thread holder([&, released = release.get_future()] {
    auto guard = desktop_account::detail::transition_lock().lock();
    held.count_down();
    // Bounded, so that a command that waits shows as a wrong answer rather than a hang.
    released.wait_for(std::chrono::seconds(3));
  });
  held.wait();
  EXPECT_EQ(app->call("get_device_id"), busy);
  EXPECT_EQ(
      app->call("save_gateway_token_if_current", {{"gatewayToken", "tok-1"}, {"expectedRevision", *key}}),
      busy);
  release.set_value();
  holder.join();

  EXPECT_FALSE(desktop_account::read_gateway_token(app->handle)) << "the busy answer saved nothing";
  EXPECT_TRUE(app->call("get_device_id").ok);
  EXPECT_EQ(
      app->call("save_gateway_token_if_current", {{"gatewayToken", "tok-1"}, {"expectedRevision", *key}}),
      ok(nullptr));
}

// The device id is all the account service asks of this device, and a saved gateway token is handed
// to the local service: both commands answer only their granted windows' own pages, whatever the
// permission tables say (this application has no access check at all).
TEST_F(AccountCommands, OnlyTheGrantedWindowsOwnPagesAreAnswered) {
  auto app = make_app();
  desktop_account::load_account_state(app->handle);
  auto key = desktop_account::save_credentials_if_current(app->handle, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  auto main = app->handle.get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(
      main->add_child_webview("bv-browser-panel-1", framework::WebviewUrl::app("/index.html"), {}, {}));
  ASSERT_TRUE(app->handle.create_window("main-2", framework::WebviewUrl::external("https://pages.example/")));
  ASSERT_TRUE(app->handle.create_window("loading", framework::WebviewUrl::app("/loading.html")));
  ASSERT_TRUE(app->handle.create_window("lyceo-sign-in", framework::WebviewUrl::app("/lyceo-sign-in.html")));
  const auto refused = err("This command is available only to Brevaro's own pages");
  const json::object save{{"gatewayToken", "tok-1"}, {"expectedRevision", *key}};

  for (const char* webview : {"bv-browser-panel-1", "main-2", "loading"}) {
    EXPECT_EQ(app->call("get_device_id", {}, webview), refused) << webview;
    EXPECT_EQ(app->call("save_gateway_token_if_current", save, webview), refused) << webview;
  }
  EXPECT_FALSE(desktop_account::read_gateway_token(app->handle)) << "no refused call saved anything";

  for (const char* webview : {"main", "lyceo-sign-in"}) {
    EXPECT_TRUE(app->call("get_device_id", {}, webview).ok) << webview;
    EXPECT_EQ(app->call("save_gateway_token_if_current", save, webview), ok(nullptr)) << webview;
  }
  EXPECT_TRUE(
      desktop_account::is_granted_own_page("main", "main", "app://localhost/index.html", "get_device_id"));
  EXPECT_FALSE(desktop_account::is_granted_own_page("main", "main", "https://app.localhost/index.html",
                                                    "get_device_id"));
  EXPECT_FALSE(desktop_account::is_granted_own_page("voice-orb", "voice-orb", "app://localhost/orb.html",
                                                    "get_device_id"));
}

}  // namespace
