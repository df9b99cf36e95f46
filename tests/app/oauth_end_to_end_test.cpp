// A provider sign-in through the real program, from its sign-in window: the driver plays the desktop's
// browser, so the test takes the start page the program opened, asks the stand-in account service for
// it and follows its redirect to the program's loopback callback. The student ends up in the main
// window; a sign-in cancelled from the sign-in window ends without one.

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fixtures/net/raw_client.hpp"
#include "net/http_client.hpp"
#include "program_rig.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace apptest;

// The program's sign-in from the sign-in window, answered on a thread of its own: the call does not
// end before the browser has come back.
std::future<json::object> sign_in_through_browser(const fs::path& socket, std::string_view provider) {
  return std::async(std::launch::async, [socket, provider = std::string(provider)] {
    auto driver = framework::DriverClient::connect(socket.string(), kStartWait);
    if (!driver)
      return json::object{{"err", "no driver: " + driver.error()}};
    auto reply = driver->request(
        json::object{
            {"op", "invoke"},
            {"webview", "lyceo-sign-in"},
            {"cmd", "lyceo_sign_in_oauth"},
            {"args", {{"input", {{"provider", provider}, {"remember", false}, {"invite", nullptr}}}}}},
        60s);
    return reply ? *reply : json::object{{"err", "no reply: " + reply.error()}};
  });
}

// The address the program handed to the browser, once it has (or "" after 10 s).
std::string opened_address(framework::DriverClient& driver) {
  for (int i = 0; i < 500; ++i) {
    auto reply = driver.request(json::object{{"op", "opened"}});
    if (reply && reply->contains("ok") && !reply->at("ok").as_array().empty())
      return std::string(reply->at("ok").as_array().back().as_string());
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// The browser at the web application's start page: where it is sent next.
std::string redirect_of(const test_account::AccountService& account, const std::string& address) {
  net::ClientOptions o;
  o.proxy = net::ProxySetting::none();
  o.ca_file = account.ca_file().string();
  o.connect_to = {account.connect_to_entry(host_of(lyceo::session::default_web_app_origin()))};
  o.timeout = 10s;
  auto client = net::Client::build(std::move(o));
  if (!client)
    return {};
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  auto location = runtime::block_on(rt, [&]() -> runtime::Task<std::string> {
    net::Request request{.method = "GET", .url = address};
    auto reply = co_await client->send(request);
    if (!reply || reply->status() != 302)
      co_return std::string();
    co_return std::string(reply->headers().get("Location").value_or(""));
  }());
  return location ? *location : std::string();
}

// The browser follows the redirect to the loopback callback: the status of the page it is shown.
int follow_to_callback(const std::string& location) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!location.starts_with(prefix))
    return 0;
  const auto slash = location.find('/', prefix.size());
  const std::string authority = location.substr(7, slash - 7);
  const auto port =
      static_cast<std::uint16_t>(std::stoi(location.substr(prefix.size(), slash - prefix.size())));
  std::optional<test_net::RawClient> connection;
  try {
    connection.emplace(port);
  } catch (const std::exception&) {
    return 0;  // nothing listens there
  }
  test_net::RawClient& browser = *connection;
  browser.send("GET " + location.substr(slash) + " HTTP/1.1\r\nHost: " + authority +
               "\r\nConnection: close\r\n\r\n");
  const std::string page = browser.read(5s);
  return page.starts_with("HTTP/1.1 ") ? std::stoi(page.substr(9, 3)) : 0;
}

TEST(OAuthEndToEnd, ASignInThroughTheBrowserOpensTheMainWindow) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  auto answer = sign_in_through_browser(rig.socket, "google");
  const std::string address = opened_address(driver);
  ASSERT_TRUE(address.starts_with(lyceo::session::default_web_app_origin() +
                                  "/desktop/oauth/start?provider=google&port="))
      << address;
  EXPECT_EQ(status_of(driver, "lyceo-sign-in").at("phase"), "signingIn");
  EXPECT_EQ(follow_to_callback(redirect_of(rig.account, address)), 200);

  const json::object reply = answer.get();
  ASSERT_TRUE(reply.contains("ok")) << json::serialize(reply) << "\n" << rig.errors();
  EXPECT_TRUE(reply.at("ok").is_null());
  ASSERT_TRUE(windows_with(driver, "main").contains("main"));
  const json::value status = status_of(driver, "main");
  EXPECT_EQ(status.at("phase"), "signedIn");
  EXPECT_EQ(status.at("username"), "alice_01");
  EXPECT_EQ(rig.account.requests("/api/auth/lyceo/desktop/exchange").size(), 1u);

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

TEST(OAuthEndToEnd, ACancelledSignInStaysAtTheSignInWindow) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  auto answer = sign_in_through_browser(rig.socket, "github");
  const std::string address = opened_address(driver);
  ASSERT_NE(address.find("provider=github"), std::string::npos) << address;
  EXPECT_TRUE(ok_of(invoke(driver, "lyceo-sign-in", "lyceo_cancel_oauth")).at("ok").is_null());

  const json::object reply = answer.get();
  EXPECT_EQ(reply.at("err"), "LYCEO_OAUTH_CANCELLED") << json::serialize(reply);
  EXPECT_EQ(status_of(driver, "lyceo-sign-in").at("phase"), "signedOut");
  EXPECT_FALSE(windows_of(driver).contains("main"));
  // The browser that comes back late finds the port closed.
  const std::string location = redirect_of(rig.account, address);
  EXPECT_EQ(follow_to_callback(location), 0);
  EXPECT_TRUE(rig.account.requests("/api/auth/lyceo/desktop/exchange").empty());

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

}  // namespace
