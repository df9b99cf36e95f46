// The development pages of dist/ in the page engine, through the real program on a private display:
// the workspace page asks for its hidden window to be shown once its first frame is ready (after a
// sign-in, after the terms step and after a remembered restart), the sign-in page tells refusals and
// notices in sentences, keeps "Sign in" closed while the terms wait and while a remembered session is
// restored, and the workspace's connection line follows the local-service recovery notices.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "engine_rig.hpp"

namespace engine_pages {

using namespace apptest;

constexpr std::string_view kRevealed = "workspace page: window revealed";

// How many times `line` stands in this start's log files, all of them (a program started again in
// the same folders writes a file of its own).
std::size_t count_in_logs(const TempDir& dir, std::string_view line) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.path / "state" / "ai.kelmora.lyceo" / "logs", ec)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (auto at = s.find(line); at != std::string::npos; at = s.find(line, at + line.size()))
      ++count;
  }
  return count;
}

std::string all_logs(const TempDir& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.path / "state" / "ai.kelmora.lyceo" / "logs", ec)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// What the page in `webview` answers for `script`; null where the page could not answer (it may be
// loading still: the callers ask again).
json::value page_value(framework::DriverClient& driver, std::string_view webview, std::string_view script) {
  auto reply =
      driver.request(json::object{{"op", "evaluate"}, {"webview", webview}, {"script", script}}, 10s);
  if (!reply || !reply->contains("ok"))
    return nullptr;
  return reply->at("ok");
}

std::string page_text(framework::DriverClient& driver, std::string_view webview, std::string_view script) {
  const json::value v = page_value(driver, webview, script);
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Whether the page's script answers `expected` within the limit.
bool page_shows(framework::DriverClient& driver, std::string_view webview, std::string_view script,
                const json::value& expected, std::chrono::milliseconds limit = 30s) {
  return eventually([&] { return page_value(driver, webview, script) == expected; }, limit);
}

// The sign-in page's form filled in and sent, as a person would (the page's own submit handler runs).
void submit_sign_in(framework::DriverClient& driver, std::string_view user, std::string_view password,
                    bool remember = false) {
  const std::string script =
      "document.getElementById('username').value = " + json::serialize(json::value(user)) + ";" +
      "document.getElementById('password').value = " + json::serialize(json::value(password)) + ";" +
      "document.getElementById('remember').checked = " + (remember ? "true" : "false") + ";" +
      "document.getElementById('sign-in').requestSubmit(); 1";
  EXPECT_EQ(page_value(driver, "lyceo-sign-in", script), json::value(1)) << script;
}

// The sign-in page is loaded and has heard from the program.
bool sign_in_page_ready(framework::DriverClient& driver) {
  return eventually([&] {
    return !page_text(driver, "lyceo-sign-in", "document.getElementById('status').dataset.phase || ''")
                .empty();
  });
}

// The engine's start (its libraries, its page processes) is slow on a loaded machine: the waits for
// the program's driver and windows are long, as they only bound a failure.
constexpr auto kStartLimit = 90s;

// Whether the main window is open within the limit.
bool main_opens(framework::DriverClient& driver) {
  return eventually([&] { return windows_of(driver).contains("main"); }, kStartLimit);
}

// Whether the main window is showing within the limit.
bool main_showing(framework::DriverClient& driver) {
  return eventually(
      [&] {
        auto windows = windows_of(driver);
        auto it = windows.find("main");
        return it != windows.end() && it->second.at("visible").as_bool();
      },
      kStartLimit);
}

// The program in the page engine on the display, with the driver socket beside it.
std::map<std::string, std::string> in_the_engine(SignInRig& rig, const displaytest::Display& display) {
  auto vars = rig.vars;
  run_in_the_engine(vars, display);
  return vars;
}

// The program started in the engine, its errors in the rig's file `errors`, and its driver once the
// sign-in window is open.
struct EngineStart {
  Program program;
  std::expected<framework::DriverClient, std::string> gate;
  EngineStart(SignInRig& rig, const displaytest::Display& display, const std::string& errors = "stderr.txt")
      : program(in_the_engine(rig, display), rig.dir.path / errors),
        gate(program.started() ? rig.at_the_gate(kStartLimit)
                               : std::unexpected(std::string("the program did not start"))) {}
};

// The main window is shown because its page asked for it: the page logs its reveal once the program
// answered it, and the window is then showing and painted.
void expect_revealed_by_its_page(SignInRig& rig, framework::DriverClient& driver,
                                 const displaytest::Display& display, std::size_t reveals_before) {
  EXPECT_TRUE(eventually([&] { return count_in_logs(rig.dir, kRevealed) > reveals_before; }))
      << "the workspace page never asked for its window\n"
      << all_logs(rig.dir) << rig.errors();
  EXPECT_TRUE(main_showing(driver));
  (void)display;
}

TEST(EnginePages, ARefusalReadsAsASentenceAndTheWorkspaceShowsItselfOnceItsPageIsReady) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .window_manager = true);
  SignInRig rig;
  EngineStart start(rig, display);
  ASSERT_TRUE(start.gate) << start.gate.error();
  auto& driver = *start.gate;
  ASSERT_TRUE(sign_in_page_ready(driver)) << rig.errors();

  // A wrong password: the refusal is a sentence under the form, never the program's code.
  submit_sign_in(driver, "alice_01", "not the password");
  ASSERT_TRUE(eventually([&] {
    return !page_text(driver, "lyceo-sign-in", "document.getElementById('error').textContent").empty();
  })) << rig.errors();
  const std::string refusal =
      page_text(driver, "lyceo-sign-in", "document.getElementById('error').textContent");
  EXPECT_EQ(refusal, "The user name or password is not right. Check them and try again.");
  EXPECT_EQ(refusal.find("LYCEO_"), std::string::npos) << refusal;
  EXPECT_EQ(page_text(driver, "lyceo-sign-in", "document.getElementById('error').dataset.code || ''"),
            "LYCEO_INVALID_CREDENTIALS");
  // The student may try again at once.
  EXPECT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('submit').disabled", false));
  EXPECT_FALSE(windows_of(driver).contains("main"));

  // The right password: the main window is built hidden and its page shows it.
  const std::size_t before = count_in_logs(rig.dir, kRevealed);
  submit_sign_in(driver, "alice_01", "correct horse");
  ASSERT_TRUE(main_opens(driver)) << rig.errors();
  expect_revealed_by_its_page(rig, driver, display, before);
  EXPECT_TRUE(page_shows(driver, "main", "document.getElementById('session-phase').textContent",
                         json::value("signed in")));

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(start.program.wait(20s).has_value()) << rig.errors();
}

TEST(EnginePages, SignInStaysClosedWhileTheTermsWaitAndTheAcceptanceOpensTheWorkspace) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .window_manager = true);
  SignInRig rig;
  EngineStart start(rig, display);
  ASSERT_TRUE(start.gate) << start.gate.error();
  auto& driver = *start.gate;
  ASSERT_TRUE(sign_in_page_ready(driver)) << rig.errors();

  // carol_03 has not accepted the current terms: the sign-in stops at them.
  submit_sign_in(driver, "carol_03", "correct horse");
  ASSERT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('status').dataset.phase",
                         json::value("termsRequired")))
      << rig.errors();
  ASSERT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('terms').hidden", false));
  EXPECT_EQ(page_text(driver, "lyceo-sign-in", "document.getElementById('terms-version').textContent"),
            "2026-09");
  // Once the page has settled on the terms step, "Sign in" stays closed: a press sends nothing.
  ASSERT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('accept-terms').disabled", false));
  EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('submit').disabled"),
            json::value(true));
  EXPECT_EQ(
      page_value(driver, "lyceo-sign-in",
                 "document.getElementById('submit').click(); document.getElementById('submit').disabled"),
      json::value(true));
  EXPECT_EQ(rig.account.requests("/api/auth/sign-in/username").size(), 1u);
  EXPECT_EQ(page_text(driver, "lyceo-sign-in", "document.getElementById('error').textContent"), "");

  const std::size_t before = count_in_logs(rig.dir, kRevealed);
  EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('accept-terms').click(); 1"),
            json::value(1));
  ASSERT_TRUE(main_opens(driver)) << rig.errors();
  expect_revealed_by_its_page(rig, driver, display, before);
  EXPECT_EQ(rig.account.requests("/api/auth/lyceo/desktop/tos").size(), 2u) << "one look-up, one acceptance";

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(start.program.wait(20s).has_value()) << rig.errors();
}

TEST(EnginePages, ARememberedSessionIsToldAsItIsRestoredOrForgottenAndItsWorkspaceShowsItself) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .window_manager = true);
  SignInRig rig;
  {
    EngineStart first(rig, display);
    ASSERT_TRUE(first.gate) << first.gate.error();
    auto& driver = *first.gate;
    ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse", true).contains("ok"));
    ASSERT_TRUE(main_opens(driver)) << rig.errors();
    (void)driver.request(json::object{{"op", "quit"}});
    ASSERT_TRUE(first.program.wait(20s).has_value());
  }

  // The account service cannot be reached at the next start: the page says so in a sentence and
  // offers to try again; while it tries, the page says that it restores the remembered session.
  rig.account.set_scenario(R"({"/api/auth/lyceo/desktop/credential": {"reset": true}})");
  {
    EngineStart second(rig, display, "stderr2.txt");
    ASSERT_TRUE(second.gate) << second.gate.error();
    auto& driver = *second.gate;
    ASSERT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('notice').dataset.notice || ''",
                           json::value("networkUnavailable")))
        << rig.errors();
    const std::string notice =
        page_text(driver, "lyceo-sign-in", "document.getElementById('notice').textContent");
    EXPECT_NE(notice.find("could not be reached"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("networkUnavailable"), std::string::npos) << notice;
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('remembered').hidden"),
              json::value(false));

    // The next credential request never answers: the restore stays under way while the page is read.
    rig.account.set_scenario(R"({"/api/auth/lyceo/desktop/credential": {"stall": "head"}})");
    const auto asked = rig.account.requests("/api/auth/lyceo/desktop/credential").size();
    ASSERT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('resume').disabled", false));
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('resume').click(); 1"),
              json::value(1));
    ASSERT_TRUE(eventually([&] {
      return rig.account.requests("/api/auth/lyceo/desktop/credential").size() > asked;
    })) << rig.errors();
    EXPECT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('status').textContent",
                           json::value("Restoring the remembered session of alice_01…")))
        << page_text(driver, "lyceo-sign-in", "document.getElementById('status').textContent");
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('status').dataset.phase"),
              json::value("restoring"));
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('submit').disabled"),
              json::value(true));
    // Only forgetting the remembered session is offered meanwhile.
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('resume').hidden"),
              json::value(true));
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('forget').disabled"),
              json::value(false));

    // Forgetting it ends the restore that does not end: the form is open again, and the student
    // signs in with the password, to be remembered afresh.
    rig.account.set_scenario("{}");
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('forget').click(); 1"),
              json::value(1));
    ASSERT_TRUE(page_shows(driver, "lyceo-sign-in", "document.getElementById('submit').disabled", false))
        << rig.errors();
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('status').dataset.phase"),
              json::value("signedOut"));
    EXPECT_EQ(page_value(driver, "lyceo-sign-in", "document.getElementById('remembered').hidden"),
              json::value(true));
    EXPECT_EQ(page_text(driver, "lyceo-sign-in", "document.getElementById('error').textContent"), "");
    submit_sign_in(driver, "alice_01", "correct horse", true);
    ASSERT_TRUE(main_opens(driver)) << rig.errors();
    EXPECT_TRUE(page_shows(driver, "main", "document.getElementById('session-remembered').textContent",
                           json::value("yes")));
    (void)driver.request(json::object{{"op", "quit"}});
    ASSERT_TRUE(second.program.wait(20s).has_value());
  }

  // The next start restores the session by itself and the workspace shows itself.
  const std::size_t before = count_in_logs(rig.dir, kRevealed);
  Program third(in_the_engine(rig, display), rig.dir.path / "stderr3.txt");
  ASSERT_TRUE(third.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartLimit);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(main_opens(driver)) << rig.errors();
  expect_revealed_by_its_page(rig, driver, display, before);
  EXPECT_TRUE(page_shows(driver, "main", "document.getElementById('session-remembered').textContent",
                         json::value("yes")));
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(third.wait(20s).has_value()) << rig.errors();
}

constexpr std::string_view kConnectionState = "document.getElementById('service-state').dataset.state || ''";
constexpr std::string_view kConnectionLine = "document.getElementById('service-state').textContent";

// The recovery watcher runs 20 times faster here, so a killed service is replaced in a moment and
// three attempts for a hung one take seconds.
TEST(EnginePages, TheConnectionLineFollowsTheRecoveryNotices) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .window_manager = true);
  SignInRig rig;
  rig.vars["LYCEO_DEV_SERVICE_RECOVERY_SPEED"] = "20";
  rig.use_service_scenario("{}");
  EngineStart start(rig, display);
  ASSERT_TRUE(start.gate) << start.gate.error();
  auto& driver = *start.gate;
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"));
  ASSERT_TRUE(main_opens(driver)) << rig.errors();
  ASSERT_TRUE(eventually([&] {
    return count_in_logs(rig.dir, "workspace page: local service connected") > 0;
  })) << all_logs(rig.dir);
  EXPECT_EQ(page_text(driver, "main", kConnectionState), "connected");
  EXPECT_EQ(page_text(driver, "main", kConnectionLine), "Connected.");

  // The service dies: the line says it does not answer while it is replaced, and connected again once
  // the replacement answers.
  std::vector<pid_t> services;
  for (const auto& line : record_lines(rig.record))
    if (line.at("kind") == "start")
      services.push_back(static_cast<pid_t>(line.at("pid").to_number<std::int64_t>()));
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services.front(), SIGKILL), 0);
  json::value notice;
  ASSERT_TRUE(eventually([&] {
    notice = ok_of(invoke(driver, "main", "service_recovery_status")).at("ok");
    return notice.at("phase") == json::value("restored");
  })) << json::serialize(notice)
      << "\n"
      << rig.errors();
  EXPECT_TRUE(page_shows(driver, "main", "document.getElementById('service-recovery').dataset.phase",
                         json::value("restored")));
  EXPECT_EQ(page_text(driver, "main", kConnectionState), "connected");
  EXPECT_EQ(page_text(driver, "main", kConnectionLine), "Connected.");
  // On the way the page said so (it logs each state of the line as it shows it).
  EXPECT_TRUE(eventually([&] {
    return count_in_logs(rig.dir, "workspace page: local service recovering") == 1 &&
           count_in_logs(rig.dir, "workspace page: local service connected") == 2;
  })) << all_logs(rig.dir);

  // Now it stops answering its health checks, and every replacement hangs too, so recovery gives up
  // after its last attempt: the line says the service does not answer, with the watcher's reason, and
  // stays so.
  rig.set_service_scenario(R"({"health": "hang"})");
  ASSERT_TRUE(eventually(
      [&] {
        notice = ok_of(invoke(driver, "main", "service_recovery_status")).at("ok");
        return notice.at("phase") == json::value("blocked");
      },
      120s))
      << json::serialize(notice) << "\n"
      << rig.errors();
  const std::string expected =
      "Not answering, and recovery has stopped: " + std::string(notice.at("reason").as_string());
  EXPECT_TRUE(page_shows(driver, "main", kConnectionLine, json::value(expected)))
      << page_text(driver, "main", kConnectionLine);
  EXPECT_EQ(page_text(driver, "main", kConnectionState), "down");

  // The student asks to try again: the line says that the service is being checked, not connected.
  ASSERT_EQ(page_value(driver, "main", "document.getElementById('recovery-retry').hidden"),
            json::value(false));
  EXPECT_EQ(page_value(driver, "main", "document.getElementById('recovery-retry').click(); 1"),
            json::value(1));
  EXPECT_TRUE(page_shows(driver, "main", kConnectionState, json::value("recovering")))
      << page_text(driver, "main", kConnectionLine);
  EXPECT_TRUE(page_text(driver, "main", kConnectionLine).find("onnected") == std::string::npos)
      << page_text(driver, "main", kConnectionLine);
  EXPECT_EQ(page_value(driver, "main", "document.getElementById('recovery-retry').hidden"),
            json::value(true));
  rig.set_service_scenario("{}");

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(start.program.wait(30s).has_value()) << rig.errors();
}

}  // namespace engine_pages
