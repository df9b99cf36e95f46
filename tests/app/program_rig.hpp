#pragma once
// The desktop program started as a user would start it, with the headless driver on a socket of its
// own: the child process, its fresh folders, the driver requests the tests make, and the rig with the
// stand-in account service (under the web application's host) and the stand-in local service beside
// the executable.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account_service_process.hpp"
#include "framework/driver_client.hpp"
#include "lyceo/session.hpp"

extern char** environ;

namespace apptest {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// How long a program may take to come up (its driver socket, a window it opens) on a busy machine:
// each wait ends as soon as what it waits for is there, so this bounds only a start that hangs.
inline constexpr std::chrono::milliseconds kStartWait = 60s;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "apptest-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class Program {
 public:
  // `error_file`, when given, receives the program's standard error stream; `exe` is the program
  // started (the one built, unless a test put a copy of it elsewhere).
  Program(const std::map<std::string, std::string>& vars, const fs::path& error_file = {},
          std::string exe = LYCEO_APP_EXECUTABLE) {
    std::vector<std::string> env;
    for (const auto& [k, v] : vars)
      env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!error_file.empty())
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once the program has ended within `wait`.
  std::optional<int> wait(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!exit_code_ && std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_)
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(20ms);
    }
    return exit_code_;
  }
  bool running() { return !wait(0ms).has_value(); }
  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

inline json::object ok_of(const std::expected<json::object, std::string>& reply) {
  EXPECT_TRUE(reply) << reply.error();
  if (!reply)
    return {};
  EXPECT_TRUE(reply->contains("ok")) << json::serialize(*reply);
  return *reply;
}

// The driver's answer to evaluating `script` in `webview`, or its error.
inline std::expected<json::object, std::string> evaluation(framework::DriverClient& driver,
                                                           std::string_view webview,
                                                           std::string_view script) {
  return driver.request(json::object{{"op", "evaluate"}, {"webview", webview}, {"script", script}}, 10s);
}

// What the page in `webview` answers for `script`; null where the page does not answer (its webview
// is not there yet, say), which waits that poll take in their stride. A driver that does not answer
// is a test failure.
inline json::value answer_of(framework::DriverClient& driver, std::string_view webview,
                             std::string_view script) {
  auto reply = evaluation(driver, webview, script);
  EXPECT_TRUE(reply) << reply.error();
  return reply && reply->contains("ok") ? reply->at("ok") : json::value(nullptr);
}

// What the page in `webview` answers for `script` (null where it failed: a test failure then).
inline json::value evaluate(framework::DriverClient& driver, std::string_view webview,
                            std::string_view script) {
  auto reply = evaluation(driver, webview, script);
  EXPECT_TRUE(reply) << reply.error();
  if (!reply)
    return nullptr;
  EXPECT_TRUE(reply->contains("ok")) << json::serialize(*reply);
  return reply->contains("ok") ? reply->at("ok") : json::value(nullptr);
}

inline std::map<std::string, json::object> windows_of(framework::DriverClient& driver) {
  std::map<std::string, json::object> out;
  auto reply = driver.request(json::object{{"op", "windows"}});
  if (!reply || !reply->contains("ok"))
    return out;
  for (const auto& w : reply->at("ok").as_array())
    out[std::string(w.at("label").as_string())] = w.as_object();
  return out;
}

// `cmd` invoked from `webview` (from a frame of `origin` when one is given), the driver's reply.
inline json::object invoke(framework::DriverClient& driver, std::string_view webview, std::string_view cmd,
                           json::object args = {}, std::optional<std::string> origin = std::nullopt) {
  json::object request{{"op", "invoke"}, {"webview", webview}, {"cmd", cmd}, {"args", std::move(args)}};
  if (origin)
    request["origin"] = *origin;
  auto reply = driver.request(request, std::chrono::seconds(30));
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : json::object{};
}

// The value `cmd` answers when invoked from `webview`; a test failure (and null) where it fails.
inline json::value ok(framework::DriverClient& driver, std::string_view webview, std::string_view cmd,
                      json::object args = {}, std::optional<std::string> origin = std::nullopt) {
  auto reply = invoke(driver, webview, cmd, std::move(args), std::move(origin));
  EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << json::serialize(reply);
  return reply.contains("ok") ? reply.at("ok") : json::value();
}

// The error text `cmd` answers when invoked from `webview`; a test failure where it succeeds, and an
// empty text where it does not fail with a text.
inline std::string err(framework::DriverClient& driver, std::string_view webview, std::string_view cmd,
                       json::object args = {}, std::optional<std::string> origin = std::nullopt) {
  auto reply = invoke(driver, webview, cmd, std::move(args), std::move(origin));
  EXPECT_TRUE(reply.contains("err")) << cmd << ": " << json::serialize(reply);
  return reply.contains("err") && reply.at("err").is_string() ? std::string(reply.at("err").as_string()) : "";
}

// The desktop session `computer_status` answers once it is `want`, or the last one after `limit`: on
// a loaded machine the display may answer the program's first connection only after its start.
inline json::value desktop_session_once(framework::DriverClient& driver, std::string_view want,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const json::value status = ok(driver, "main", "computer_status");
    const json::value session = status.is_object() && status.as_object().contains("desktopSession")
                                    ? status.at("desktopSession")
                                    : json::value();
    if (session == json::value(want) || std::chrono::steady_clock::now() >= end)
      return session;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The environment of a fresh start in `dir`, with the driver on `socket`.
inline std::map<std::string, std::string> fresh_start(const TempDir& dir, const fs::path& socket) {
  std::map<std::string, std::string> vars{{"HOME", (dir.path / "home").string()},
                                          {"XDG_DATA_HOME", (dir.path / "data").string()},
                                          {"XDG_CONFIG_HOME", (dir.path / "config").string()},
                                          {"XDG_CACHE_HOME", (dir.path / "cache").string()},
                                          {"XDG_STATE_HOME", (dir.path / "state").string()},
                                          {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
                                          {"PATH", "/usr/bin:/bin"},
                                          {"NO_COLOR", "1"},
                                          {"NO_PROXY", "intranet.example"},
                                          {"BREVARO_BACKEND", "headless"},
                                          {"BREVARO_DRIVER_SOCKET", socket.string()}};
  fs::create_directories(dir.path / "run");
  ::chmod((dir.path / "run").c_str(), 0700);
  return vars;
}

// `vars` with `over` laid on them, an empty value removing its variable: a display's environment
// (displaytest::Display::environment()) for a program that is given an environment of its own.
inline void overlay(std::map<std::string, std::string>& vars,
                    const std::vector<std::pair<std::string, std::string>>& over) {
  for (const auto& [name, value] : over) {
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = value;
  }
}

// The windows once `label` is open (or after `kStartWait`).
inline std::map<std::string, json::object> windows_with(framework::DriverClient& driver,
                                                        std::string_view label,
                                                        std::chrono::milliseconds limit = kStartWait) {
  std::map<std::string, json::object> windows;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!windows.contains(std::string(label)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    windows = windows_of(driver);
  }
  return windows;
}

// The windows once the sign-in window is open.
inline std::map<std::string, json::object> windows_at_the_gate(framework::DriverClient& driver) {
  return windows_with(driver, "lyceo-sign-in");
}

// The text of this start's log file once it holds `line` (or after 2 s).
inline std::string log_text_with(const TempDir& dir, std::string_view line) {
  const fs::path logs = dir.path / "state" / "ai.kelmora.lyceo" / "logs";
  std::string log_text;
  for (int i = 0; i < 100 && log_text.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      if (entry.path().filename().string().starts_with("zuduvodazad-desktop_")) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        log_text = ss.str();
        // A program started twice writes two files: the one that holds the line is the answer.
        if (log_text.find(line) != std::string::npos)
          break;
      }
    }
  }
  return log_text;
}

// The stand-in's JSON Lines record file, read whole.
inline std::vector<json::object> record_lines(const fs::path& file) {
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

inline std::optional<json::object> record_of_kind(const fs::path& file, std::string_view kind) {
  for (auto& line : record_lines(file))
    if (const auto* k = line.if_contains("kind"); k && k->is_string() && k->as_string() == kind)
      return line;
  return std::nullopt;
}

inline std::string env_value(const json::object& start, std::string_view name) {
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

// The program and both stand-ins: the account service over TLS under the web application's host,
// and the local service beside the executable, where the program looks for it.
// The host of one of the program's fixed https origins.
inline std::string host_of(std::string_view origin) {
  return std::string(origin.substr(origin.find("://") + 3));
}

struct SignInRig {
  // `account_state`, when given, is where the stand-in account service keeps its accounts and sessions
  // across its own restarts (see `restart_account_service`).
  explicit SignInRig(fs::path account_state = {})
      : account(account_options(account_state)), account_state_(std::move(account_state)) {
    const fs::path beside = fs::path(LYCEO_APP_EXECUTABLE).parent_path() / "diroziriduz-oza";
    std::error_code ec;
    fs::copy_file(LYCEO_STANDIN_SERVICE_PATH, beside, fs::copy_options::overwrite_existing, ec);
    // The launch requires the agent runtime's seed among the program's resources; the stand-in
    // service does not read it.
    const fs::path seed = beside.parent_path() / "runtime" / "windows-x86_64";
    fs::create_directories(seed, ec);
    if (!fs::exists(seed / "runtime-seed.json"))
      std::ofstream(seed / "runtime-seed.json") << "{}";
    if (!fs::exists(seed / "runtime-seed.zip"))
      std::ofstream(seed / "runtime-seed.zip") << "zip";
    vars = fresh_start(dir, socket);
    vars["LYCEO_DEV_HOSTS"] =
        host_of(lyceo::session::default_web_app_origin()) + "=127.0.0.1:" + std::to_string(account.port());
    vars["LYCEO_DEV_EXTRA_CA"] = account.ca_file().string();
    vars["LYCEO_STANDIN_RECORD"] = record.string();
  }
  json::object sign_in(framework::DriverClient& driver, std::string_view webview, std::string_view username,
                       std::string_view password, bool remember = false) {
    auto reply = driver.request(
        json::object{
            {"op", "invoke"},
            {"webview", webview},
            {"cmd", "lyceo_sign_in"},
            {"args", {{"input", {{"username", username}, {"password", password}, {"remember", remember}}}}}},
        30s);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : json::object{};
  }

  // The driver, connected once the program's sign-in window is open; the error says what failed.
  std::expected<framework::DriverClient, std::string> at_the_gate(
      std::chrono::milliseconds limit = kStartWait) {
    auto connected = framework::DriverClient::connect(socket.string(), limit);
    if (!connected)
      return std::unexpected(connected.error() + "\n" + errors());
    if (!windows_with(*connected, "lyceo-sign-in", limit).contains("lyceo-sign-in"))
      return std::unexpected("the sign-in window did not open\n" + errors());
    return std::move(*connected);
  }
  // The driver once `username` signed in at the gate and the main window is open.
  std::expected<framework::DriverClient, std::string> signed_in(std::string_view username = "alice_01",
                                                                std::string_view password = "correct horse",
                                                                bool remember = false) {
    auto driver = at_the_gate();
    if (!driver)
      return driver;
    const json::object answer = sign_in(*driver, "lyceo-sign-in", username, password, remember);
    if (!answer.contains("ok"))
      return std::unexpected("the sign-in failed: " + json::serialize(answer) + "\n" + errors());
    if (!windows_with(*driver, "main").contains("main"))
      return std::unexpected("the main window did not open\n" + errors());
    return driver;
  }

  // Stops the stand-in account service and starts another on the same state file, with its own port
  // and CA, as a development run does at each start; the program's next start reaches the new one.
  void restart_account_service() {
    account.stop();
    restarted = std::make_unique<test_account::AccountService>(account_options(account_state_));
    vars["LYCEO_DEV_HOSTS"] =
        host_of(lyceo::session::default_web_app_origin()) + "=127.0.0.1:" + std::to_string(restarted->port());
    vars["LYCEO_DEV_EXTRA_CA"] = restarted->ca_file().string();
  }
  static test_account::AccountService::Options account_options(const fs::path& state) {
    return {.names = {host_of(lyceo::session::default_web_app_origin()), "localhost"},
            .gateway_origin = lyceo::session::default_gateway_origin(),
            .state_file = state};
  }

  // The stand-in local service's scenario. It is read anew at every decision, so a test changes it
  // while the program runs; `use_service_scenario` names it to the program's start.
  fs::path service_scenario() const { return dir.path / "scenario.json"; }
  void use_service_scenario(std::string_view text) {
    vars["LYCEO_STANDIN_SCENARIO"] = service_scenario().string();
    set_service_scenario(text);
  }
  void set_service_scenario(std::string_view text) const {
    const fs::path tmp = dir.path / "scenario.json.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, service_scenario());
  }

  // What the program wrote on its standard error stream.
  std::string errors() const {
    std::ifstream in(dir.path / "stderr.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir;
  fs::path socket = dir.path / "driver.sock";
  fs::path record = dir.path / "local-service.jsonl";
  test_account::AccountService account;
  std::unique_ptr<test_account::AccountService> restarted;  // after `restart_account_service`
  std::map<std::string, std::string> vars;

 private:
  fs::path account_state_;
};

inline json::value status_of(framework::DriverClient& driver, std::string_view webview) {
  return ok_of(invoke(driver, webview, "lyceo_status")).at("ok");
}

// The driver of the program after it executed itself again: the old connection ends with the old
// image, and the new one listens on the same socket once its set-up has run.
inline std::optional<framework::DriverClient> driver_after_restart(const SignInRig& rig) {
  const auto end = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < end) {
    if (auto connected = framework::DriverClient::connect(rig.socket.string(), 1s)) {
      // The old image may still answer while it winds down: only a start without a main window counts.
      // A connection that stops answering was the old image's; the next one may be the new image's.
      while (std::chrono::steady_clock::now() < end) {
        auto reply = connected->request(json::object{{"op", "windows"}});
        if (!reply || !reply->contains("ok") || !reply->at("ok").is_array())
          break;
        bool gate = false, main = false;
        for (const auto& w : reply->at("ok").as_array()) {
          gate = gate || w.at("label") == "lyceo-sign-in";
          main = main || w.at("label") == "main";
        }
        if (gate && !main)
          return std::move(*connected);
        std::this_thread::sleep_for(20ms);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// How the main window's page answers the scripts the program evaluates (the driver's "answer_scripts").
inline json::object answer_scripts(framework::DriverClient& driver, json::object how) {
  how["op"] = "answer_scripts";
  how["webview"] = "main";
  auto reply = driver.request(how);
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : json::object{};
}

// A health report as the probe's value: the engine's answer is the report's JSON encoding.
inline json::value report_of(std::string_view health) {
  return json::value(json::serialize(json::object{{"health", health}, {"state", "complete"}}));
}

// The label of the second workbench window that `new_window` opens from the main window, once it is
// open (empty, and a test failure where the command fails, when none opened within `kStartWait`).
inline std::string open_second_window(framework::DriverClient& driver) {
  const json::object opened = invoke(driver, "main", "new_window");
  EXPECT_TRUE(opened.contains("ok")) << json::serialize(opened);
  std::string second;
  if (!opened.contains("ok"))
    return second;
  const auto end = std::chrono::steady_clock::now() + kStartWait;
  while (second.empty() && std::chrono::steady_clock::now() < end) {
    for (const auto& [label, window] : windows_of(driver))
      if (label.starts_with("main-"))
        second = label;
    if (second.empty())
      std::this_thread::sleep_for(20ms);
  }
  return second;
}

// Whether the window `label` is open and showing within `kStartWait`.
inline bool window_shows(framework::DriverClient& driver, std::string_view label) {
  const auto end = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < end) {
    auto windows = windows_of(driver);
    if (auto it = windows.find(std::string(label)); it != windows.end() && it->second.at("visible").as_bool())
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether the main window is open and showing within `kStartWait` (it opens hidden and shows itself).
inline bool main_window_shows(framework::DriverClient& driver) {
  return window_shows(driver, "main");
}

}  // namespace apptest
