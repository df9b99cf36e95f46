// The windows as a driver of the headless program sees them: the hidden main window, its reveal by the
// page's first-paint call, and a new window opened from the page.

#include <boost/json.hpp>

#include "desktop/windows.hpp"
#include "framework/driver_client.hpp"
#include "framework/headless.hpp"
#include "framework/main_thread.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "support/app_rig.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;

class WindowsThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::CommandTable table;
    windows::install_window_commands(table);
    dispatcher_ = std::make_shared<const ipc::Dispatcher>(
        std::make_shared<const ipc::CommandTable>(std::move(table)), rt_);
    framework::AppBuilder builder;
    builder.invoke_handler(ipc::forwarding_handler(dispatcher_));
    run_.emplace(testrig::Options{.env_mode = testrig::Env::exact,
                                  .env = {{"HOME", dir_.path.string()},
                                          {"XDG_CONFIG_HOME", (dir_.path / "config").string()}},
                                  .driver_socket = true,
                                  .run_loop = true},
                 std::move(builder));
    app_ = run_->handle;
    socket_ = run_->driver_socket().string();
    // A fallback far beyond the test, so only the page's call reveals the window.
    windows::Settings s;
    s.reveal_fallback_delay = std::chrono::minutes(10);
    s.save_window_state = [](const framework::AppHandle&) {};
    app_.manage(windows::WindowTasks{&rt_, std::move(s)});
    auto c = framework::DriverClient::connect(socket_);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    ASSERT_TRUE(client_->request(json::object{{"op", "subscribe"}}).has_value());
  }

  json::object ok(json::object r) {
    auto reply = client_->request(std::move(r));
    EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? json::serialize(*reply) : reply.error());
    return reply ? *reply : json::object{};
  }
  const json::object* window(const json::object& listing, std::string_view label) {
    for (auto& w : listing.at("ok").as_array())
      if (w.as_object().at("label") == json::value(label))
        return &w.as_object();
    return nullptr;
  }

  runtime::Runtime rt_{runtime::Options{.workers = 2, .blocking_threads = 1}};
  fwtest::TempDir dir_;
  std::string socket_;
  std::shared_ptr<const ipc::Dispatcher> dispatcher_;
  std::optional<testrig::App> run_;
  framework::AppHandle app_;
  std::optional<framework::DriverClient> client_;
};

TEST_F(WindowsThroughDriver, MainWindowWaitsHiddenForThePagesFirstPaint) {
  auto created = framework::call_on_main_thread(app_, [&] { return windows::create_main_window(app_); });
  ASSERT_TRUE(created && *created);
  auto n = client_->next_notice("window");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ((*n)["op"], "created");
  EXPECT_EQ((*n)["label"], "main");
  EXPECT_EQ((*n)["url"], "http://app.localhost/");

  auto listing = ok({{"op", "windows"}});
  ASSERT_NE(window(listing, "main"), nullptr);
  EXPECT_EQ(window(listing, "main")->at("visible"), false);

  auto reply =
      ok({{"op", "invoke"}, {"webview", "main"}, {"cmd", "reveal_main_window"}, {"args", json::object{}}});
  EXPECT_EQ(reply["ok"], nullptr);
  n = client_->next_notice("window");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ((*n)["op"], "shown");
  listing = ok({{"op", "windows"}});
  EXPECT_EQ(window(listing, "main")->at("visible"), true);
  EXPECT_EQ(window(listing, "main")->at("focused"), true);
}

TEST_F(WindowsThroughDriver, PageOpensANewWindowForAFolder) {
  ASSERT_TRUE(app_.create_window("main", framework::WebviewUrl::app("/")));
  const std::uint32_t n = windows::peek_window_counter();
  auto reply = ok({{"op", "invoke"},
                   {"webview", "main"},
                   {"cmd", "new_window"},
                   {"args", {{"dir", "/home/me/Paper 1"}}}});
  EXPECT_EQ(reply["ok"], nullptr);
  auto listing = ok({{"op", "windows"}});
  auto* w = window(listing, "main-" + std::to_string(n));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->at("url"), "http://app.localhost/?openDir=%2Fhome%2Fme%2FPaper+1#noauto");
  EXPECT_EQ(w->at("visible"), true);
}

}  // namespace
