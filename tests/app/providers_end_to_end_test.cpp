// A signed-in student's own providers in the real program, driven through the headless driver with
// the stand-in account service, the stand-in local service and a provider stand-in on loopback: a
// provider saved after its live test, tested, listed and removed with its key; and a coding plan
// signed in through the local service's authorise and callback paths.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"
#include "scripted_server.hpp"

namespace {

using namespace apptest;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The local service's requests to `path`, as (method, auth) pairs.
std::vector<std::pair<std::string, std::string>> service_requests(const fs::path& record,
                                                                  std::string_view path) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : record_lines(record))
    if (line.at("kind") == "request" && line.at("path").as_string() == path)
      out.emplace_back(std::string(line.at("method").as_string()), std::string(line.at("auth").as_string()));
  return out;
}

class OwnProvidersEndToEnd : public ::testing::Test {
 protected:
  OwnProvidersEndToEnd() {
    provider_.on("/v1/models", test_net::Reply{.status = 200, .body = R"({"data":[]})"});
  }

  json::object call(framework::DriverClient& driver, std::string_view cmd, json::object args = {}) {
    auto reply = driver.request(
        json::object{{"op", "invoke"}, {"webview", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, 60s);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : json::object{};
  }

  // Signs alice in from the gate and lets the start-up launch the local service for her.
  void sign_in_and_start(framework::DriverClient& driver) {
    ASSERT_TRUE(windows_at_the_gate(driver).contains("lyceo-sign-in"));
    auto signed_in = rig_.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
    ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
    bool main = false;
    for (int i = 0; i < 500 && !main; ++i) {
      std::this_thread::sleep_for(20ms);
      main = windows_of(driver).contains("main");
    }
    ASSERT_TRUE(main);
    auto ready = call(driver, "await_initialization", json::object{{"events", {{"__channel", 1}}}});
    ASSERT_TRUE(ready.contains("ok")) << json::serialize(ready) << rig_.errors();
  }

  // The local service's provider credentials of the student, where the service was told to keep them.
  fs::path auth_file() {
    if (auto start = record_of_kind(rig_.record, "start"))
      return fs::path(env_value(*start, "XDG_DATA_HOME")) / "vuvuver" / "auth.json";
    return {};
  }

  SignInRig rig_;
  test_net::ScriptedServer provider_;
};

TEST_F(OwnProvidersEndToEnd, AProviderIsSavedTestedListedAndRemovedAndAPlanSignsIn) {
  Program program(rig_.vars, rig_.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(rig_.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  sign_in_and_start(driver);
  if (HasFatalFailure())
    return;
  const fs::path auth = auth_file();
  ASSERT_FALSE(auth.empty());
  EXPECT_NE(auth.string().find("/lyceo/students/"), std::string::npos) << auth;

  // A custom provider on loopback over plain http: tested live with the key, then saved.
  const std::string base = "http://127.0.0.1:" + std::to_string(provider_.port()) + "/v1";
  auto saved = call(driver, "lyceo_provider_save",
                    json::object{{"input",
                                  {{"name", "Loopback"},
                                   {"protocol", "openai"},
                                   {"baseUrl", base + "/"},
                                   {"apiKey", "sk-loopback-1"},
                                   {"models", json::array{"m1"}}}}});
  ASSERT_TRUE(saved.contains("ok")) << json::serialize(saved);
  EXPECT_EQ(saved.at("ok"),
            json::parse(R"({"id":"custom-1","name":"Loopback","protocol":"openai","baseUrl":")" + base +
                        R"(","models":["m1"],"plan":null,"signedIn":true})"));
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer sk-loopback-1");
  EXPECT_NE(slurp(auth).find("sk-loopback-1"), std::string::npos);

  EXPECT_TRUE(call(driver, "lyceo_provider_test", json::object{{"id", "custom-1"}}).at("ok").is_null());
  EXPECT_EQ(provider_.request_count(), 2u);
  EXPECT_EQ(call(driver, "lyceo_providers_list").at("ok"), json::array{saved.at("ok")});

  EXPECT_TRUE(call(driver, "lyceo_provider_remove", json::object{{"id", "custom-1"}}).at("ok").is_null());
  EXPECT_EQ(call(driver, "lyceo_providers_list").at("ok"), json::array{});
  EXPECT_EQ(slurp(auth).find("sk-loopback-1"), std::string::npos) << "the key is gone from the disk";

  // The plan that signs in: saved without a key, then signed in through the local service.
  auto plan = call(driver, "lyceo_provider_save",
                   json::object{{"input",
                                 {{"name", "ChatGPT"},
                                  {"protocol", "openai"},
                                  {"baseUrl", ""},
                                  {"models", json::array{"gpt-5"}},
                                  {"plan", "openai-chatgpt"}}}});
  ASSERT_TRUE(plan.contains("ok")) << json::serialize(plan);
  EXPECT_EQ(plan.at("ok").at("signedIn"), false);
  const std::string id(plan.at("ok").at("id").as_string());
  EXPECT_EQ(call(driver, "lyceo_provider_test", json::object{{"id", id}}).at("err"),
            "LYCEO_PROVIDER_NOT_SIGNED_IN");

  auto signed_in = call(driver, "lyceo_provider_sign_in", json::object{{"id", id}});
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in) << rig_.errors();
  // With a driver attached the driver is the browser: the plan's page reaches it, nothing is started.
  const auto opened = driver.request(json::object{{"op", "opened"}});
  ASSERT_TRUE(opened && opened->contains("ok"));
  ASSERT_EQ(opened->at("ok").as_array().size(), 1u) << json::serialize(*opened);
  EXPECT_TRUE(std::string_view(opened->at("ok").as_array()[0].as_string())
                  .starts_with("https://auth.openai.com/oauth/authorize?"));
  const std::string prefix = "/provider/" + id + "/oauth/";
  EXPECT_EQ(service_requests(rig_.record, prefix + "authorize"),
            (std::vector<std::pair<std::string, std::string>>{{"POST", "ok"}}));
  EXPECT_EQ(service_requests(rig_.record, prefix + "callback"),
            (std::vector<std::pair<std::string, std::string>>{{"POST", "ok"}}));
  EXPECT_EQ(call(driver, "lyceo_providers_list").at("ok").as_array()[0].at("signedIn"), true);
  EXPECT_TRUE(call(driver, "lyceo_provider_test", json::object{{"id", id}}).at("ok").is_null());

  // Every change, and the sign-in, had the engine reload.
  const auto reloads = service_requests(rig_.record, "/global/dispose");
  EXPECT_EQ(reloads.size(), 4u);
  for (const auto& [method, auth_state] : reloads)
    EXPECT_EQ(method + " " + auth_state, "POST ok");

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

}  // namespace
