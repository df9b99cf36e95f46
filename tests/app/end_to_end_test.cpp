// The desktop program started as a user would start it, driven through the headless driver: a fresh
// start without a signed-in account shows the sign-in window alone and waits at the sign-in gate; that
// window reads the start-up status; the log file is written; a second launch hands over and reveals
// the first; a quit, and the desktop's exit request by signal, end the program cleanly.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/net/raw_client.hpp"
#include "program_rig.hpp"

namespace {

using namespace apptest;

TEST(EndToEnd, FreshStartWaitsAtTheSignInGateAndQuitsCleanly) {
  TempDir dir;
  const fs::path socket = dir.path / "driver.sock";
  const auto vars = fresh_start(dir, socket);
  Program first(vars);
  ASSERT_TRUE(first.started());
  auto connected = framework::DriverClient::connect(socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  // The sign-in window opens alone: no loading window while nothing loads, no main window before a
  // sign-in.
  std::map<std::string, json::object> windows = windows_at_the_gate(driver);
  ASSERT_TRUE(windows.contains("lyceo-sign-in"));
  EXPECT_FALSE(windows.contains("loading"));
  EXPECT_FALSE(windows.contains("main"));

  // The status from the window granted it: still opening storage, waiting at the gate.
  const json::value opening =
      json::parse(R"({"phase":"openingStorage","error":null,"canRetry":false,"workspace":null})");
  EXPECT_EQ(ok_of(invoke(driver, "lyceo-sign-in", "get_startup_status")).at("ok"), opening);
  // Waiting at the gate does not move the status on.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ok_of(invoke(driver, "lyceo-sign-in", "get_startup_status")).at("ok"), opening);

  // This start's log file, with the setup's first line.
  const std::string log_text = log_text_with(dir, "Initializing app");
  EXPECT_NE(log_text.find("Startup preserves sidecars owned by existing windows"), std::string::npos);
  EXPECT_NE(log_text.find("Initializing app"), std::string::npos);
  EXPECT_EQ(log_text.find("Main and loading windows created"), std::string::npos);

  // A second launch hands over and ends; the first brings its sign-in window forward.
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  auto second_vars = vars;
  second_vars.erase("BREVARO_DRIVER_SOCKET");
  Program second(second_vars);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(10s), std::optional<int>(0));
  bool revealed = false;
  for (int i = 0; i < 20 && !revealed; ++i) {
    auto notice = driver.next_notice(std::string("window"), 250ms);
    if (notice && notice->at("label").as_string() == "lyceo-sign-in")
      revealed = true;
  }
  windows = windows_of(driver);
  EXPECT_TRUE(revealed || windows["lyceo-sign-in"].at("focused").as_bool());
  EXPECT_TRUE(windows["lyceo-sign-in"].at("visible").as_bool());
  EXPECT_TRUE(first.running());

  // A quit with no local service to retire ends the program cleanly.
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(first.wait(10s), std::optional<int>(0));
}

// On Linux a termination signal is the desktop's request to exit: it takes the application's own
// quit path and the program ends with code 0, not with the signal.
TEST(EndToEnd, ATermSignalQuitsThroughTheQuitPath) {
  TempDir dir;
  const fs::path socket = dir.path / "driver.sock";
  Program program(fresh_start(dir, socket));
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(windows_at_the_gate(*connected).contains("lyceo-sign-in"));

  ASSERT_TRUE(program.signal(SIGTERM));
  EXPECT_EQ(program.wait(10s), std::optional<int>(0));
  const std::string log_text = log_text_with(dir, "Received Exit");
  EXPECT_NE(log_text.find("Received SIGTERM, quitting"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("Received Exit"), std::string::npos) << log_text;
}

TEST(EndToEnd, AStartWhoseLogCannotBeCreatedEndsWithTheReason) {
  TempDir dir;
  // The state folder is a file, so the log folder under it cannot be made.
  { std::ofstream(dir.path / "state") << "not a folder"; }
  auto vars = fresh_start(dir, dir.path / "driver.sock");
  vars.erase("BREVARO_DRIVER_SOCKET");
  const fs::path errors = dir.path / "stderr.txt";
  Program program(vars, errors);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(20s), std::optional<int>(1));
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("failed to create log directory: "), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("Startup preserves sidecars"), std::string::npos) << "set-up went no further";
}

// A student signs in from the sign-in window of a fresh start: the session is installed and the main
// window opens; with `through_start_up` the start-up then launches the local service for the student
// behind the session's loopback gateway and finishes with its connection, the sign-in window gone.
// Quitting ends the program cleanly and signs the student out.
void sign_in_from_the_gate(bool through_start_up) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  EXPECT_EQ(status_of(driver, "lyceo-sign-in").at("phase"), "signedOut");

  // A wrong password keeps the gate shut.
  EXPECT_EQ(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "wrong").at("err"), "LYCEO_INVALID_CREDENTIALS");
  EXPECT_EQ(status_of(driver, "lyceo-sign-in").at("phase"), "signedOut");
  EXPECT_FALSE(windows_of(driver).contains("main"));

  const auto started = std::chrono::steady_clock::now();
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
  EXPECT_TRUE(signed_in.at("ok").is_null());

  // The main window opens.
  std::map<std::string, json::object> windows;
  for (int i = 0; i < 500 && !windows.contains("main"); ++i) {
    std::this_thread::sleep_for(20ms);
    windows = windows_of(driver);
  }
  ASSERT_TRUE(windows.contains("main"));
  const json::value status = status_of(driver, "main");
  EXPECT_EQ(status.at("phase"), "signedIn");
  EXPECT_EQ(status.at("username"), "alice_01");

  // Not a command for the main window: the access check refuses it before its window gate would.
  EXPECT_TRUE(
      invoke(driver, "main", "lyceo_sign_in",
             json::object{{"input", {{"username", "alice_01"}, {"password", "x"}, {"remember", false}}}})
          .contains("err"));

  // The main window renders Markdown in its safe form.
  const json::object rendered =
      ok_of(invoke(driver, "main", "parse_markdown_command",
                   json::object{{"markdown", "**b** [s](https://x.org) [j](javascript:x) <i>raw</i>"}}));
  EXPECT_EQ(rendered.at("ok"),
            "<p><strong>b</strong> <a href=\"https://x.org\" class=\"external-link\" "
            "target=\"_blank\" rel=\"noopener noreferrer\">s</a> j raw</p>\n");
  // A wide header over many short rows would be padded to rows × columns cells: refused unrendered.
  {
    std::string header = "|", delimiter = "|";
    for (int i = 0; i < 3000; ++i) {
      header += "a|";
      delimiter += "-|";
    }
    std::string table = header + "\n" + delimiter + "\n";
    for (int i = 0; i < 1000; ++i)
      table += "x\n";
    EXPECT_EQ(invoke(driver, "main", "parse_markdown_command", json::object{{"markdown", table}}).at("err"),
              "Markdown tables must have at most 100000 cells");
  }

  if (through_start_up) {
    // The start-up reaches its end with the connection to the local service.
    ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
    auto ready = driver.request(json::object{{"op", "invoke"},
                                             {"webview", "main"},
                                             {"cmd", "await_initialization"},
                                             {"args", {{"events", {{"__channel", 1}}}}}},
                                60s);
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(ready->contains("ok")) << json::serialize(*ready) << "\n"
                                       << log_text_with(rig.dir, "\n") << "\nlocal service record:\n"
                                       << [&] {
                                            std::string lines;
                                            for (const auto& line : record_lines(rig.record))
                                              lines += json::serialize(line).substr(0, 600) + "\n";
                                            return lines;
                                          }();
    const auto done = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::string_view(ready->at("ok").at("url").as_string()).starts_with("http://127.0.0.1:"));
    // The page read each step with its members in their declared order.
    // (Quick steps may coalesce, so the connecting step is not always among them.)
    while (auto step = driver.next_notice(std::string("channel"), 200ms)) {
      const json::object& message = step->at("message").as_object();
      if (message.at("phase") != "server_connecting")
        continue;
      std::vector<std::string> keys;
      for (const auto& member : message)
        keys.emplace_back(member.key());
      for (const auto& member : message.at("connection").as_object())
        keys.emplace_back(member.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"phase", "connection", "url", "username", "password",
                                                "is_sidecar"}));
    }
    // The start-up status is the sign-in window's to ask; it reaches ready and the window closes.
    bool saw_ready = false;
    bool sign_in_closed = false;
    for (int i = 0; i < 500 && !sign_in_closed; ++i) {
      if (!windows_of(driver).contains("lyceo-sign-in")) {
        sign_in_closed = true;
        break;
      }
      auto startup = invoke(driver, "lyceo-sign-in", "get_startup_status");
      if (startup.contains("ok") && startup.at("ok").at("phase") == "ready")
        saw_ready = true;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(sign_in_closed);
    (void)saw_ready;  // the window may close before a poll sees the last phase

    // The local service runs with the student's folders and reaches the models through the session's
    // loopback gateway.
    auto start = record_of_kind(rig.record, "start");
    ASSERT_TRUE(start);
    EXPECT_NE(env_value(*start, "XDG_DATA_HOME").find("/lyceo/students/"), std::string::npos);
    const std::string engine_config = env_value(*start, "ZUDUVODAZAD_CONFIG_CONTENT");
    EXPECT_NE(engine_config.find("http://127.0.0.1:"), std::string::npos) << engine_config;

    // How the time from the sign-in to a ready local service divides between the program and the
    // stand-ins' own start-up (printed for the report, not asserted).
    if (auto listening = record_of_kind(rig.record, "listening")) {
      const auto ns = [](const json::object& o) { return o.at("t").to_number<std::int64_t>(); };
      const double total_ms = std::chrono::duration<double, std::milli>(done - started).count();
      const double standin_ms = static_cast<double>(ns(*listening) - ns(*start)) / 1e6;
      const double launch_ms =
          static_cast<double>(
              ns(*start) -
              std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count()) /
          1e6;
      std::printf(
          "[ sign-in ] lyceo_sign_in to ready local service: %.1f ms; sign-in to launch: %.1f ms; "
          "local stand-in start-up: %.1f ms; the program's share: %.1f ms\n",
          total_ms, launch_ms, standin_ms, total_ms - standin_ms);
    }
  }

  // Quitting ends the program and the student's session at the account service.
  const auto signed_out_before = rig.account.requests("/api/auth/sign-out").size();
  (void)driver.request(json::object{{"op", "quit"}});
  const auto ended = program.wait(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_GT(rig.account.requests("/api/auth/sign-out").size(), signed_out_before);
  EXPECT_EQ(ended, std::optional<int>(0)) << rig.errors();
}

TEST(EndToEnd, ASignInFromTheGateOpensTheMainWindow) {
  sign_in_from_the_gate(false);
}

TEST(EndToEnd, ASignInFromTheGateOpensTheWorkspace) {
  sign_in_from_the_gate(true);
}

// Another local user cannot stall the student's model proxy by holding silent connections to it: with
// 256 of them open, a request with the local service's credential is still answered at once.
TEST(EndToEnd, SilentLocalConnectionsDoNotStallTheModelProxy) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto driver = rig.signed_in();
  ASSERT_TRUE(driver) << driver.error();
  std::optional<json::object> start;
  for (int i = 0; i < 500 && !start; ++i) {
    std::this_thread::sleep_for(20ms);
    start = record_of_kind(rig.record, "start");
  }
  ASSERT_TRUE(start) << "the local service started";
  // Where the local service is told to find the proxy, and with which key.
  const json::value config = json::parse(env_value(*start, "ZUDUVODAZAD_CONFIG_CONTENT"));
  const json::value& options = config.at("provider").at("lyceo").at("options");
  const std::string base_url(options.at("baseURL").as_string());
  const std::string key(options.at("apiKey").as_string());
  constexpr std::string_view kOrigin = "http://127.0.0.1:";
  ASSERT_TRUE(base_url.starts_with(kOrigin)) << base_url;
  const std::string authority = base_url.substr(7, base_url.find('/', kOrigin.size()) - 7);
  const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.find(':') + 1)));

  std::vector<std::unique_ptr<test_net::RawClient>> silent;
  for (int i = 0; i < 256; ++i)
    silent.push_back(std::make_unique<test_net::RawClient>(port));
  test_net::RawClient real(port);
  real.send("GET /v1/none HTTP/1.1\r\nHost: " + authority + "\r\nAuthorization: Bearer " + key + "\r\n\r\n");
  // Well within the proxy's head time-out, which each silent connection ahead would have used up.
  const std::string got = real.read_until("\r\n\r\n", 3000ms);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  // The oldest silent connections were closed to make room.
  bool closed = false;
  EXPECT_EQ(silent.front()->read(2000ms, &closed), "");
  EXPECT_TRUE(closed);

  (void)driver->request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0)) << rig.errors();
}

// An account that must accept new terms of service stops at them, and the acceptance finishes the
// sign-in; a call from another window is refused.
TEST(EndToEnd, TermsOfServiceStopASignInUntilAccepted) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  const json::object parked = rig.sign_in(driver, "lyceo-sign-in", "carol_03", "correct horse");
  ASSERT_TRUE(parked.contains("ok")) << json::serialize(parked);
  json::value status = status_of(driver, "lyceo-sign-in");
  EXPECT_EQ(status.at("phase"), "termsRequired");
  const json::value version = status.at("termsVersion");
  ASSERT_TRUE(version.is_string());

  auto accepted = driver.request(json::object{{"op", "invoke"},
                                              {"webview", "lyceo-sign-in"},
                                              {"cmd", "lyceo_accept_terms"},
                                              {"args", {{"version", version}}}},
                                 30s);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->contains("ok")) << json::serialize(*accepted);
  std::map<std::string, json::object> windows;
  for (int i = 0; i < 500 && !windows.contains("main"); ++i) {
    std::this_thread::sleep_for(20ms);
    windows = windows_of(driver);
  }
  ASSERT_TRUE(windows.contains("main"));
  status = status_of(driver, "main");
  EXPECT_EQ(status.at("phase"), "signedIn");
  EXPECT_EQ(status.at("termsVersion"), version);

  // The program ends on quit (its exit code: see the note in `sign_in_from_the_gate`).
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

}  // namespace

namespace {

// Signing out from the main window ends the session at the account service and restarts the
// program, which comes back at the sign-in window and says why.
// The settings commands and the command-line tool answer from their own bodies, never "This command is
// not available yet".
TEST(EndToEnd, SettingsAndToolCommandsAnswerFromTheirBodies) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"));
  ASSERT_TRUE(windows_with(driver, "main").contains("main"));

  EXPECT_EQ(invoke(driver, "main", "install_cli").at("err"),
            "CLI installation is only supported on macOS & Linux");
  EXPECT_EQ(ok_of(invoke(driver, "main", "get_default_server_url")).at("ok"), nullptr);
  EXPECT_EQ(
      ok_of(invoke(driver, "main", "set_default_server_url", {{"url", "https://own.example/x"}})).at("ok"),
      nullptr);
  EXPECT_EQ(ok_of(invoke(driver, "main", "get_default_server_url")).at("ok"), "https://own.example/x");
  EXPECT_EQ(ok_of(invoke(driver, "main", "set_default_server_url", {{"url", nullptr}})).at("ok"), nullptr);
  EXPECT_EQ(ok_of(invoke(driver, "main", "get_default_server_url")).at("ok"), nullptr);
  EXPECT_EQ(ok_of(invoke(driver, "main", "set_wsl_config", {{"config", {{"enabled", true}}}})).at("ok"),
            nullptr);
  // The setting is stored, and the answer stays what this platform offers.
  EXPECT_EQ(ok_of(invoke(driver, "main", "get_wsl_config")).at("ok"), (json::object{{"enabled", false}}));

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0)) << rig.errors();
}

TEST(EndToEnd, SigningOutRestartsAtTheSignInWindow) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  {
    auto connected = rig.at_the_gate();
    ASSERT_TRUE(connected) << connected.error();
    auto& driver = *connected;
    ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"));
    ASSERT_TRUE(windows_with(driver, "main").contains("main"));
    // The answer may never come: the program restarts under it.
    (void)driver.request(json::object{{"op", "invoke"}, {"webview", "main"}, {"cmd", "lyceo_sign_out"}}, 2s);
  }
  auto driver = driver_after_restart(rig);
  ASSERT_TRUE(driver) << rig.errors();
  EXPECT_TRUE(program.running()) << "the program executed itself again";
  const json::value status = status_of(*driver, "lyceo-sign-in");
  EXPECT_EQ(status.at("phase"), "signedOut");
  EXPECT_EQ(status.at("notice"), "signedOut");
  EXPECT_TRUE(status.at("username").is_null());
  EXPECT_FALSE(windows_of(*driver).contains("main"));
  EXPECT_EQ(rig.account.requests("/api/auth/sign-out").size(), 1u);

  (void)driver->request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0)) << rig.errors();
}

}  // namespace

namespace {

// A student who asked to be remembered comes back signed in at the next start, without typing
// anything: the main window opens and the start-up brings the local service up. With the account
// service unreachable at that start, the student stays remembered and is told why they must wait.
TEST(EndToEnd, ARememberedSessionIsRestoredAtTheNextStart) {
  SignInRig rig;
  {
    Program first(rig.vars, rig.dir.path / "stderr.txt");
    ASSERT_TRUE(first.started());
    auto connected = rig.signed_in("alice_01", "correct horse", true);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(status_of(*connected, "main").at("remembered"), true);
    (void)connected->request(json::object{{"op", "quit"}});
    ASSERT_TRUE(first.wait(20s).has_value());
  }
  // A remembered session is not signed out at quit.
  EXPECT_TRUE(rig.account.requests("/api/auth/sign-out").empty());
  const auto sign_ins = rig.account.requests("/api/auth/sign-in/username").size();

  // The account service cannot be reached: the student stays remembered and is told.
  rig.account.set_scenario(R"({"/api/auth/lyceo/desktop/credential": {"reset": true}})");
  {
    Program second(rig.vars, rig.dir.path / "stderr2.txt");
    ASSERT_TRUE(second.started());
    auto connected = rig.at_the_gate();
    ASSERT_TRUE(connected) << connected.error();
    auto& driver = *connected;
    json::value status;
    for (int i = 0; i < 500; ++i) {
      status = status_of(driver, "lyceo-sign-in");
      if (status.at("phase") == "signedOut")
        break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status.at("phase"), "signedOut");
    EXPECT_EQ(status.at("notice"), "networkUnavailable");
    EXPECT_EQ(status.at("remembered"), true);
    EXPECT_EQ(status.at("username"), "alice_01");
    EXPECT_FALSE(windows_of(driver).contains("main"));
    (void)driver.request(json::object{{"op", "quit"}});
    ASSERT_TRUE(second.wait(20s).has_value());
  }

  // The service is back: the next start restores the session without the sign-in window's input.
  rig.account.set_scenario("{}");
  Program third(rig.vars, rig.dir.path / "stderr3.txt");
  ASSERT_TRUE(third.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(windows_with(driver, "main").contains("main")) << rig.errors();
  const json::value status = status_of(driver, "main");
  EXPECT_EQ(status.at("phase"), "signedIn");
  EXPECT_EQ(status.at("username"), "alice_01");
  EXPECT_EQ(status.at("remembered"), true);
  EXPECT_EQ(rig.account.requests("/api/auth/sign-in/username").size(), sign_ins) << "no password was sent";

  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  auto ready = driver.request(json::object{{"op", "invoke"},
                                           {"webview", "main"},
                                           {"cmd", "await_initialization"},
                                           {"args", {{"events", {{"__channel", 1}}}}}},
                              60s);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(ready->contains("ok")) << json::serialize(*ready);
  EXPECT_TRUE(std::string_view(ready->at("ok").at("url").as_string()).starts_with("http://127.0.0.1:"));

  // Signing out now forgets the remembered session: the start after it waits at the gate.
  (void)driver.request(json::object{{"op", "invoke"}, {"webview", "main"}, {"cmd", "lyceo_sign_out"}}, 2s);
  auto after = driver_after_restart(rig);
  ASSERT_TRUE(after) << rig.errors();
  const json::value out = status_of(*after, "lyceo-sign-in");
  EXPECT_EQ(out.at("phase"), "signedOut");
  EXPECT_EQ(out.at("remembered"), false);
  EXPECT_EQ(rig.account.requests("/api/auth/sign-out").size(), 1u);
  (void)after->request(json::object{{"op", "quit"}});
  EXPECT_EQ(third.wait(20s), std::optional<int>(0)) << rig.errors();
}

}  // namespace

namespace {

// After a sign-in the main window is built once, hidden, and shows only when its page has painted or
// its reveal fallback fires: nobody paints here, so the one show is the fallback's, a full fallback
// delay after the window was built (the start-up reaching its end does not show it).
TEST(EndToEnd, AfterASignInTheMainWindowWaitsForItsRevealOnce) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"));

  int created = 0;
  std::optional<std::chrono::steady_clock::time_point> built, shown;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!shown && std::chrono::steady_clock::now() < end) {
    auto notice = driver.next_notice("window", 100ms);
    if (!notice || notice->at("label") != "main")
      continue;
    if (notice->at("op") == "created") {
      ++created;
      built = std::chrono::steady_clock::now();
    } else if (notice->at("op") == "shown") {
      shown = std::chrono::steady_clock::now();
    }
  }
  ASSERT_TRUE(built) << rig.errors();
  ASSERT_TRUE(shown) << "the reveal fallback never showed the main window\n" << rig.errors();
  EXPECT_EQ(created, 1);
  // The fallback waits 3 s; the margin is for the notices' own way here.
  EXPECT_GE(*shown - *built, 2s) << "shown before its page painted or its fallback fired";
  EXPECT_NE(
      log_text_with(rig.dir, "Main and loading windows created").find("Main and loading windows created"),
      std::string::npos);

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

// A development run starts the stand-in account service afresh with every program start: with its
// state file it still knows the remembered session, so the next start restores it by itself.
TEST(EndToEnd, ARememberedSessionIsRestoredAfterTheStandInRestarts) {
  TempDir state_dir;
  const fs::path state = state_dir.path / "account-service-state.json";
  SignInRig rig(state);
  {
    Program first(rig.vars, rig.dir.path / "stderr.txt");
    ASSERT_TRUE(first.started());
    auto connected = rig.signed_in("alice_01", "correct horse", true);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(status_of(*connected, "main").at("remembered"), true);
    (void)connected->request(json::object{{"op", "quit"}});
    ASSERT_TRUE(first.wait(20s).has_value());
  }
  struct stat st {};
  EXPECT_EQ(::stat(state.c_str(), &st), 0) << "the stand-in kept no state";
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the state holds live session tokens";

  rig.restart_account_service();
  Program second(rig.vars, rig.dir.path / "stderr2.txt");
  ASSERT_TRUE(second.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(windows_with(driver, "main").contains("main"))
      << json::serialize(status_of(driver, "lyceo-sign-in")) << "\n"
      << rig.errors();
  const json::value status = status_of(driver, "main");
  EXPECT_EQ(status.at("phase"), "signedIn");
  EXPECT_EQ(status.at("username"), "alice_01");
  EXPECT_TRUE(rig.restarted->requests("/api/auth/sign-in/username").empty()) << "no password was sent";
  EXPECT_EQ(rig.restarted->requests("/api/auth/lyceo/desktop/credential").size(), 1u);
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(second.wait(20s).has_value());
}

}  // namespace
