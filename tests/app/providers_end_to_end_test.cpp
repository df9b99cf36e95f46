// A signed-in student's own providers in the real program, driven through the headless driver with
// the stand-in account service, the stand-in local service and a provider stand-in on loopback: a
// provider saved after its live test, tested, listed and removed with its key; and a coding plan
// signed in through the local service's authorise and callback paths.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account_service_process.hpp"
#include "framework/driver_client.hpp"
#include "lyceo/session.hpp"
#include "scripted_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "provtest-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Program {
 public:
  Program(const std::map<std::string, std::string>& vars, const fs::path& error_file) {
    std::vector<std::string> env;
    for (const auto& [k, v] : vars)
      env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = LYCEO_APP_EXECUTABLE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  bool wait(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!ended_ && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        ended_ = true;
      else
        std::this_thread::sleep_for(20ms);
    }
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

std::string host_of(std::string_view origin) {
  return std::string(origin.substr(origin.find("://") + 3));
}

// The stand-in's JSON Lines record.
std::vector<json::object> record_lines(const fs::path& file) {
  std::vector<json::object> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (!ec && v.is_object())
      out.push_back(v.as_object());
  }
  return out;
}

std::string env_value(const json::object& start, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  const json::value& env = start.at("env");
  if (env.is_array()) {
    for (const auto& e : env.as_array())
      if (e.is_string() && std::string_view(e.as_string()).starts_with(prefix))
        return std::string(std::string_view(e.as_string()).substr(prefix.size()));
  } else if (env.is_object() && env.as_object().contains(name)) {
    return std::string(env.at(name).as_string());
  }
  return {};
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
  OwnProvidersEndToEnd()
      : account_(test_account::AccountService::Options{
            .names = {host_of(lyceo::session::default_web_app_origin()), "localhost"},
            .gateway_origin = lyceo::session::default_gateway_origin()}) {
    const fs::path beside = fs::path(LYCEO_APP_EXECUTABLE).parent_path() / "diroziriduz-oza";
    std::error_code ec;
    fs::copy_file(LYCEO_STANDIN_SERVICE_PATH, beside, fs::copy_options::overwrite_existing, ec);
    const fs::path seed = beside.parent_path() / "runtime" / "windows-x86_64";
    fs::create_directories(seed, ec);
    if (!fs::exists(seed / "runtime-seed.json"))
      std::ofstream(seed / "runtime-seed.json") << "{}";
    if (!fs::exists(seed / "runtime-seed.zip"))
      std::ofstream(seed / "runtime-seed.zip") << "zip";
    std::ofstream(opener_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                  opened_.string() + "'\n";
    fs::permissions(opener_, fs::perms::owner_all);
    const fs::path& d = dir_.path;
    vars_ = {{"HOME", (d / "home").string()},
             {"XDG_DATA_HOME", (d / "data").string()},
             {"XDG_CONFIG_HOME", (d / "config").string()},
             {"XDG_CACHE_HOME", (d / "cache").string()},
             {"XDG_STATE_HOME", (d / "state").string()},
             {"XDG_RUNTIME_DIR", (d / "run").string()},
             {"PATH", "/usr/bin:/bin"},
             {"NO_COLOR", "1"},
             {"BREVARO_BACKEND", "headless"},
             {"BREVARO_DRIVER_SOCKET", socket_.string()},
             {"LYCEO_DEV_HOSTS", host_of(lyceo::session::default_web_app_origin()) +
                                     "=127.0.0.1:" + std::to_string(account_.port())},
             {"LYCEO_DEV_EXTRA_CA", account_.ca_file().string()},
             {"LYCEO_DEV_OPENER", opener_.string()},
             {"LYCEO_STANDIN_RECORD", record_.string()}};
    fs::create_directories(d / "run");
    ::chmod((d / "run").c_str(), 0700);
    provider_.on("/v1/models", test_net::Reply{.status = 200, .body = R"({"data":[]})"});
  }

  json::object invoke(framework::DriverClient& driver, std::string_view cmd, json::object args = {},
                      std::string_view webview = "main") {
    auto reply = driver.request(
        json::object{{"op", "invoke"}, {"webview", webview}, {"cmd", cmd}, {"args", std::move(args)}}, 60s);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : json::object{};
  }
  bool has_window(framework::DriverClient& driver, std::string_view label) {
    auto reply = driver.request(json::object{{"op", "windows"}});
    if (!reply || !reply->contains("ok"))
      return false;
    for (const auto& w : reply->at("ok").as_array())
      if (w.at("label").as_string() == label)
        return true;
    return false;
  }
  bool wait_for_window(framework::DriverClient& driver, std::string_view label) {
    for (int i = 0; i < 500; ++i) {
      if (has_window(driver, label))
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Signs alice in from the gate and lets the start-up launch the local service for her.
  void sign_in_and_start(framework::DriverClient& driver) {
    ASSERT_TRUE(wait_for_window(driver, "lyceo-sign-in"));
    auto signed_in =
        invoke(driver, "lyceo_sign_in",
               json::object{
                   {"input", {{"username", "alice_01"}, {"password", "correct horse"}, {"remember", false}}}},
               "lyceo-sign-in");
    ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
    ASSERT_TRUE(wait_for_window(driver, "main"));
    auto ready = invoke(driver, "await_initialization", json::object{{"events", {{"__channel", 1}}}});
    ASSERT_TRUE(ready.contains("ok")) << json::serialize(ready) << slurp(dir_.path / "stderr.txt");
  }

  // The student's folder of the local service's provider credentials, from the service's start.
  fs::path auth_file() {
    for (const auto& line : record_lines(record_))
      if (line.at("kind") == "start")
        return fs::path(env_value(line, "XDG_DATA_HOME")) / "vuvuver" / "auth.json";
    return {};
  }

  TempDir dir_;
  fs::path socket_ = dir_.path / "driver.sock";
  fs::path record_ = dir_.path / "local-service.jsonl";
  fs::path opener_ = dir_.path / "opener";
  fs::path opened_ = dir_.path / "opened.txt";
  test_account::AccountService account_;
  test_net::ScriptedServer provider_;
  std::map<std::string, std::string> vars_;
};

TEST_F(OwnProvidersEndToEnd, AProviderIsSavedTestedListedAndRemovedAndAPlanSignsIn) {
  Program program(vars_, dir_.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(socket_.string(), 10s);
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
  auto saved = invoke(driver, "lyceo_provider_save",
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

  EXPECT_TRUE(invoke(driver, "lyceo_provider_test", json::object{{"id", "custom-1"}}).at("ok").is_null());
  EXPECT_EQ(provider_.request_count(), 2u);
  EXPECT_EQ(invoke(driver, "lyceo_providers_list").at("ok"), json::array{saved.at("ok")});

  EXPECT_TRUE(invoke(driver, "lyceo_provider_remove", json::object{{"id", "custom-1"}}).at("ok").is_null());
  EXPECT_EQ(invoke(driver, "lyceo_providers_list").at("ok"), json::array{});
  EXPECT_EQ(slurp(auth).find("sk-loopback-1"), std::string::npos) << "the key is gone from the disk";

  // The plan that signs in: saved without a key, then signed in through the local service.
  auto plan = invoke(driver, "lyceo_provider_save",
                     json::object{{"input",
                                   {{"name", "ChatGPT"},
                                    {"protocol", "openai"},
                                    {"baseUrl", ""},
                                    {"models", json::array{"gpt-5"}},
                                    {"plan", "openai-chatgpt"}}}});
  ASSERT_TRUE(plan.contains("ok")) << json::serialize(plan);
  EXPECT_EQ(plan.at("ok").at("signedIn"), false);
  const std::string id(plan.at("ok").at("id").as_string());
  EXPECT_EQ(invoke(driver, "lyceo_provider_test", json::object{{"id", id}}).at("err"),
            "LYCEO_PROVIDER_NOT_SIGNED_IN");

  auto signed_in = invoke(driver, "lyceo_provider_sign_in", json::object{{"id", id}});
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in) << slurp(dir_.path / "stderr.txt");
  EXPECT_TRUE(slurp(opened_).starts_with("https://auth.openai.com/oauth/authorize?")) << slurp(opened_);
  const std::string prefix = "/provider/" + id + "/oauth/";
  EXPECT_EQ(service_requests(record_, prefix + "authorize"),
            (std::vector<std::pair<std::string, std::string>>{{"POST", "ok"}}));
  EXPECT_EQ(service_requests(record_, prefix + "callback"),
            (std::vector<std::pair<std::string, std::string>>{{"POST", "ok"}}));
  EXPECT_EQ(invoke(driver, "lyceo_providers_list").at("ok").as_array()[0].at("signedIn"), true);
  EXPECT_TRUE(invoke(driver, "lyceo_provider_test", json::object{{"id", id}}).at("ok").is_null());

  // Every change, and the sign-in, had the engine reload.
  const auto reloads = service_requests(record_, "/global/dispose");
  EXPECT_EQ(reloads.size(), 4u);
  for (const auto& [method, auth_state] : reloads)
    EXPECT_EQ(method + " " + auth_state, "POST ok");

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s));
}

}  // namespace
