#pragma once
// The session commands as the pages call them, against the stand-in account service over TLS: one
// fixture for every test of them, with the sign-in window (and any further windows a test asks for),
// the session manager reaching the stand-in, the announcements collected, the requests the stand-in
// saw since the test began, and the run loop's end (a restart ends it) observable.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "account_paths.hpp"
#include "account_service_process.hpp"
#include "lyceo/account_commands.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_commands.hpp"
#include "lyceo/session_settings.hpp"
#include "lyceo/sign_in_commands.hpp"
#include "plugins/store.hpp"
#include "startup/app_runtime.hpp"
#include "support/ipc_app.hpp"

namespace accounttest {

namespace json = boost::json;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;
using namespace lyceotest;

class SessionCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new test_account::AccountService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    service_->set_scenario("{}");
    seen_ = service_->requests().size();
    open_app();
  }
  void TearDown() override { close_app(); }

  // A new application with every session command, the sign-in window and `extra_windows_`, and no
  // session manager yet; an application that is open is closed first (an end of the session restarts
  // the application, so a table of such cases opens one per case).
  void open_app() {
    close_app();
    {
      std::lock_guard lock(events_mutex_);
      announced_.clear();
    }
    desktop_account::testing::reset_account_state();
    ipc::CommandTable table;
    lyceo::commands::install_sign_in_commands(table);
    lyceo::commands::install_session_commands(table);
    lyceo::commands::install_student_account_commands(table);
    testrig::Options options;
    options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    if (backend_)
      options.backend = backend_;
    app_ = std::make_unique<ipctest::TestApp>(std::move(table), std::move(options));
    (void)app_->handle.create_window(std::string(kSignIn), framework::WebviewUrl::app("/lyceo-sign-in.html"));
    for (const auto& label : extra_windows_)
      (void)app_->handle.create_window(label, framework::WebviewUrl::app("/index.html"));
    app_->handle.manage(startup::AppRuntime{&app_->rt});
    desktop_account::load_account_state(app_->handle);
    app_->handle.listen(std::string(lyceo::session::changed_event), [this](const framework::Event& e) {
      std::lock_guard lock(events_mutex_);
      announced_.push_back(e.payload.at("status").as_object());
    });
  }
  void close_app() {
    if (auto* g = lyceo::session::globals())
      lyceo::session::lock_state(*g)->gateway.reset();  // the proxy's tasks end before the runtime does
    if (app_)
      app_->handle = framework::AppHandle();
    app_.reset();
    lyceo::session::testing::uninstall_state();
  }

  // The session manager, reaching the stand-in as the account service, with the settings file as its
  // store of the last user name and notice; `adjust` may shorten limits or replace stores.
  void install(std::function<void(lyceo::session::SessionOptions&)> adjust = {}) {
    lyceo::session::SessionOptions options;
    options.web_app_origin = service_->origin();
    options.gateway_origin = "https://gateway.test";
    lyceo_gateway::account::TransportSettings transport;
    transport.ca_file = service_->ca_file().string();
    transport.resolve = {service_->resolve_entry()};
    options.account_transport = transport;
    options.upstream_client.ca_file = service_->ca_file().string();
    options.stores.load_settings = [](const framework::AppHandle& app) {
      auto last = lyceo::settings::load(app);
      return lyceo::session::SessionStores::Settings{last.notice, last.username};
    };
    options.stores.save_notice = &lyceo::settings::save_notice;
    options.stores.save_username = &lyceo::settings::save_username;
    options.stores.delete_remembered = [this](const framework::AppHandle&) { ++remembered_deletes_; };
    if (adjust)
      adjust(options);
    lyceo::session::install_state(app_->handle, std::move(options));
  }

  ipctest::Answer call(std::string_view cmd, json::object args, std::string_view webview) {
    return app_->invoke(cmd, std::move(args), webview).get(20s);
  }
  ipctest::Answer sign_in(std::string_view username, std::string_view password = "correct horse",
                          bool remember = false, std::string_view webview = kSignIn) {
    return call(
        "lyceo_sign_in",
        json::object{{"input", {{"username", username}, {"password", password}, {"remember", remember}}}},
        webview);
  }
  // Signs alice_01 in; the test stops when that fails.
  void sign_in_alice() {
    install();
    ASSERT_EQ(sign_in("alice_01"), ok(nullptr));
    ASSERT_EQ(status().at("phase"), "signedIn");
  }
  json::object status(std::string_view webview = kSignIn) {
    auto s = app_->call("lyceo_status", json::object{}, webview);
    EXPECT_TRUE(s.ok) << s;
    return s.ok ? s.value.as_object() : json::object{};
  }
  // The requests to `path` since the test began.
  std::vector<test_account::RecordedRequest> sent(std::string_view path) {
    std::vector<test_account::RecordedRequest> out;
    for (auto& r : service_->requests(path))
      if (r.seq > seen_)
        out.push_back(std::move(r));
    return out;
  }
  std::vector<test_account::RecordedRequest> sent_since(std::string_view path, std::uint64_t after) {
    std::vector<test_account::RecordedRequest> out;
    for (auto& r : sent(path))
      if (r.seq > after)
        out.push_back(std::move(r));
    return out;
  }
  std::uint64_t last_seq() {
    auto all = service_->requests();
    return all.empty() ? 0 : all.back().seq;
  }
  // Whether a sign-out of `token` reached the service (background sign-outs are awaited by no one).
  bool signed_out(const std::string& token) {
    for (const auto& r : sent(kSignOutPath))
      if (r.header("authorization") == "Bearer " + token)
        return true;
    return false;
  }
  bool signed_out_eventually(const std::string& token) {
    return fwtest::eventually([&] { return signed_out(token); }, 3s);
  }
  std::vector<json::object> announced() {
    std::lock_guard lock(events_mutex_);
    return announced_;
  }
  // The announcements once at least `count` have arrived (they reach listeners on the event thread).
  std::vector<json::object> announced_at_least(std::size_t count) {
    (void)fwtest::eventually([&] { return announced().size() >= count; }, 3s);
    return announced();
  }
  // The phases announced since `from`, once the last one is `last` (or after 3 s).
  std::string phases_since(std::size_t from, std::string_view last) {
    auto text = [&] {
      std::string out;
      const auto all = announced();
      for (std::size_t i = from; i < all.size(); ++i)
        out += std::string(all[i].at("phase").as_string()) + " ";
      return out;
    };
    (void)fwtest::eventually([&] { return text().ends_with(std::string(last) + " "); }, 3s);
    return text();
  }
  // The code with which the run loop ended (a restart's), or -1 while it runs.
  int loop_end(std::chrono::milliseconds wait = 5s) { return app_->app->wait(wait); }
  std::filesystem::path settings_file() { return *app_->handle.path().app_data_dir() / "lyceo.settings.dat"; }

  // What `open_app` builds the application with; a fixture sets these in its constructor.
  std::shared_ptr<framework::Backend> backend_;  // the headless backend when null
  std::vector<std::string> extra_windows_;       // each showing the workbench page

  static test_account::AccountService* service_;
  std::uint64_t seen_ = 0;
  std::unique_ptr<ipctest::TestApp> app_;
  std::mutex events_mutex_;
  std::vector<json::object> announced_;
  std::atomic<int> remembered_deletes_{0};
};

inline test_account::AccountService* SessionCommands::service_ = nullptr;

// The settings file as the application left it (read from disk: after a restart the application
// that wrote it is gone).
inline json::object saved_settings(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto v = json::parse(text.str(), ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

// The body of a recorded request, parsed.
inline json::object body_of(const test_account::RecordedRequest& r) {
  return json::parse(r.body).as_object();
}

}  // namespace accounttest
