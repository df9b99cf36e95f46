// The local-service recovery and the native recovery page in the real program, through the headless
// driver: a killed service is replaced on its port while the workbench follows each phase, a quit
// while a replacement is being made still ends the program, and a window that cannot be restored
// after a failed quit brings back the sign-in window. The development build runs the recovery's
// waits (and the webview watchdog's) 20 times faster, so each story takes seconds.

#include <signal.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"

namespace {

using namespace apptest;

// The stand-in reads its scenario anew at every decision, so a test changes it while it runs.
void set_scenario(const SignInRig& rig, std::string_view text) {
  const fs::path file = rig.dir.path / "scenario.json";
  const fs::path tmp = rig.dir.path / "scenario.json.tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, file);
}

std::vector<pid_t> service_pids(const SignInRig& rig) {
  std::vector<pid_t> pids;
  for (const auto& line : record_lines(rig.record))
    if (line.at("kind") == "start")
      pids.push_back(static_cast<pid_t>(line.at("pid").to_number<std::int64_t>()));
  return pids;
}

std::vector<std::int64_t> listening_ports(const SignInRig& rig) {
  std::vector<std::int64_t> ports;
  for (const auto& line : record_lines(rig.record))
    if (line.at("kind") == "listening")
      ports.push_back(line.at("port").to_number<std::int64_t>());
  return ports;
}

// Signs the student in and waits for the workbench to show; then follows the program's notices.
bool open_workbench(SignInRig& rig, framework::DriverClient& driver) {
  if (!windows_at_the_gate(driver).contains("lyceo-sign-in"))
    return false;
  // The workbench page answers every health probe: painted.
  if (!answer_scripts(driver, {{"result", report_of("ready")}}).contains("ok"))
    return false;
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  EXPECT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
  if (!main_window_shows(driver))
    return false;
  return ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool();
}

// The recovery notices the workbench receives, once each, until one with the phase `last` (or until
// `wait` passes).
std::vector<json::object> recovery_notices_until(framework::DriverClient& driver, std::string_view last,
                                                 std::chrono::milliseconds wait) {
  std::vector<json::object> seen;
  std::int64_t revision = -1;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto notice = driver.next_notice(std::string("event"), 100ms);
    if (!notice || notice->at("event") != "brevaro:service-recovery")
      continue;
    const json::object& payload = notice->at("payload").as_object();
    const std::int64_t r = payload.at("revision").to_number<std::int64_t>();
    if (r <= revision)
      continue;
    revision = r;
    seen.push_back(payload);
    if (payload.at("phase") == json::value(last))
      break;
  }
  return seen;
}

std::vector<std::string> phases_of(const std::vector<json::object>& notices) {
  std::vector<std::string> phases;
  for (const auto& n : notices)
    phases.emplace_back(n.at("phase").as_string());
  return phases;
}

// Waits until the program has a local service running and its recovery is armed.
bool service_running(const SignInRig& rig) {
  for (int i = 0; i < 500; ++i) {
    if (!listening_ports(rig).empty())
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RecoveryEndToEnd, AKilledServiceIsReplacedAndAQuitDuringTheNextReplacementStillExits) {
  SignInRig rig;
  // Ten times faster, not twenty: the replacement's one-minute window is then six seconds, which a
  // start on a busy machine keeps to, so the recovery takes the one attempt this test counts.
  rig.vars["LYCEO_DEV_SERVICE_RECOVERY_SPEED"] = "10";
  rig.vars["LYCEO_STANDIN_SCENARIO"] = (rig.dir.path / "scenario.json").string();
  set_scenario(rig, "{}");
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(open_workbench(rig, driver)) << rig.errors();
  ASSERT_TRUE(service_running(rig));
  EXPECT_EQ(ok_of(invoke(driver, "main", "service_recovery_status")).at("ok").at("phase"), "idle");

  // The service dies: the next probe finds it gone, and it is replaced where it listened.
  const std::vector<pid_t> first = service_pids(rig);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  const auto notices = recovery_notices_until(driver, "restored", 30s);
  EXPECT_EQ(phases_of(notices), (std::vector<std::string>{"waiting", "restarting", "restored"}));
  for (const auto& n : notices) {
    // As the page reads them: the members in their declared order.
    std::vector<std::string> keys;
    for (const auto& member : n)
      keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"revision", "phase", "attempt", "limit", "reason"}));
    EXPECT_EQ(n.at("attempt").to_number<std::int64_t>(), 1);
    EXPECT_EQ(n.at("limit").to_number<std::int64_t>(), 3);
    EXPECT_TRUE(n.at("reason").is_null());
  }
  const json::value status = ok_of(invoke(driver, "main", "service_recovery_status")).at("ok");
  EXPECT_EQ(status.at("phase"), "restored");
  EXPECT_EQ(status.at("revision"), notices.empty() ? json::value(nullptr) : notices.back().at("revision"));
  const auto ports = listening_ports(rig);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "the front end's connection data stay valid";

  // Killed again: the user quits while the replacement is being made, and the program still ends.
  const std::vector<pid_t> second = service_pids(rig);
  ASSERT_EQ(second.size(), 2u);
  ASSERT_EQ(::kill(second[1], SIGKILL), 0);
  const auto again = recovery_notices_until(driver, "restarting", 30s);
  ASSERT_EQ(phases_of(again), (std::vector<std::string>{"waiting", "restarting"}));
  EXPECT_EQ(again.back().at("attempt").to_number<std::int64_t>(), 2);
  (void)driver.request(json::object{{"op", "quit"}});
  // A quit that reaches the replacement before it listens cannot checkpoint it and asks whether to
  // quit anyway; the user says yes. Either way the program ends.
  std::optional<int> ended;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < end) {
    ended = program.wait(100ms);
    if (ended)
      break;
    if (auto asked = driver.next_notice(std::string("dialog"), 100ms)) {
      EXPECT_EQ(asked->at("title"), "Brevaro could not exit");
      EXPECT_EQ(asked->at("options"),
                json::parse(R"({"kind":"warning","buttons":["Quit Anyway","Keep Open"]})"));
      (void)driver.request(
          json::object{{"op", "answer_dialog"}, {"dialog", asked->at("dialog")}, {"answer", "Quit Anyway"}});
    }
  }
  ASSERT_TRUE(ended.has_value()) << rig.errors();
  EXPECT_EQ(ended, std::optional<int>(0)) << rig.errors();
  // No service is left behind.
  for (const pid_t pid : service_pids(rig))
    EXPECT_NE(::kill(pid, 0), 0) << pid;
}

// With the speed switch on, a service that stops answering its health checks (it still runs and
// listens) is seen as failing and replaced, as a killed one is: the checks' limit, which waits on the
// real clock, runs faster too, so the failures are not taken for a pause between probes.
TEST(RecoveryEndToEnd, AHungServiceIsReplacedWithTheSpeedSwitchOn) {
  SignInRig rig;
  rig.vars["LYCEO_DEV_SERVICE_RECOVERY_SPEED"] = "20";
  rig.vars["LYCEO_STANDIN_SCENARIO"] = (rig.dir.path / "scenario.json").string();
  set_scenario(rig, "{}");
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(open_workbench(rig, driver)) << rig.errors();
  ASSERT_TRUE(service_running(rig));

  set_scenario(rig, R"({"health": "hang"})");
  const auto notices = recovery_notices_until(driver, "waiting", 30s);
  ASSERT_EQ(phases_of(notices), (std::vector<std::string>{"waiting"})) << rig.errors();
  EXPECT_EQ(notices.front().at("attempt").to_number<std::int64_t>(), 1);
  set_scenario(rig, "{}");
  (void)driver.request(json::object{{"op", "quit"}});
  std::optional<int> ended;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < end) {
    ended = program.wait(100ms);
    if (auto asked = driver.next_notice(std::string("dialog"), 100ms); asked && !ended)
      (void)driver.request(json::object{{"op", "answer_dialog"},
                                        {"dialog", asked->at("dialog")},
                                        {"answer", asked->at("options").at("buttons").at(0)}});
  }
  EXPECT_TRUE(ended.has_value()) << rig.errors();
}

// The notices until a dialog opens (or `wait` passes).
std::optional<json::object> next_dialog(framework::DriverClient& driver, std::chrono::milliseconds wait) {
  auto notice = driver.next_notice(std::string("dialog"), wait);
  if (!notice)
    return std::nullopt;
  return *notice;
}

bool answer_dialog(framework::DriverClient& driver, const json::object& dialog, json::value answer) {
  auto reply = driver.request(
      json::object{{"op", "answer_dialog"}, {"dialog", dialog.at("dialog")}, {"answer", std::move(answer)}});
  return reply && reply->contains("ok");
}

TEST(RecoveryEndToEnd, AWindowThatCannotBeRestoredAfterAFailedQuitBringsBackTheSignInWindow) {
  SignInRig rig;
  rig.vars["LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED"] = "20";
  rig.vars["LYCEO_STANDIN_SCENARIO"] = (rig.dir.path / "scenario.json").string();
  set_scenario(rig, "{}");
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(open_workbench(rig, driver)) << rig.errors();
  ASSERT_TRUE(service_running(rig));
  EXPECT_FALSE(windows_of(driver).contains("lyceo-sign-in"));

  // The service will refuse to checkpoint its work, and the page stops answering: the watchdog asks.
  set_scenario(rig, R"({"shutdown": {"prepare": {"status": 500}}})");
  ASSERT_TRUE(answer_scripts(driver, {{"hold", true}}).contains("ok"));
  auto asked = next_dialog(driver, 20s);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->at("title"), "Brevaro needs to reload");

  // Quit: the checkpoint fails, so the program stays and says why, for this window.
  ASSERT_TRUE(answer_dialog(driver, *asked, "Quit"));
  auto failed = next_dialog(driver, 20s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("title"), "Brevaro could not exit");
  EXPECT_EQ(failed->at("options"), json::parse(R"({"kind":"warning","buttons":["Retry Quit","Reload"]})"));
  EXPECT_NE(std::string_view(failed->at("message").as_string()).find("Task checkpoint returned HTTP 500"),
            std::string_view::npos)
      << json::serialize(*failed);

  // The window is gone before the user answers Reload: the native recovery page shows instead.
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "close"}, {"window", "main"}})).at("ok").as_bool());
  for (int i = 0; i < 250 && windows_of(driver).contains("main"); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(windows_of(driver).contains("main"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(windows_of(driver).contains("lyceo-sign-in")) << "only the answer brings it back";
  ASSERT_TRUE(answer_dialog(driver, *failed, "Reload"));
  auto windows = windows_with(driver, "lyceo-sign-in");
  ASSERT_TRUE(windows.contains("lyceo-sign-in"));
  bool visible = false;
  for (int i = 0; i < 250 && !visible; ++i) {
    auto now = windows_of(driver);
    visible = now.contains("lyceo-sign-in") && now["lyceo-sign-in"].at("visible").as_bool();
    if (!visible)
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(visible);
  EXPECT_TRUE(program.running());

  // Once the service takes the checkpoint again, the user can quit.
  set_scenario(rig, "{}");
  (void)driver.request(json::object{{"op", "quit"}});
  // Closing the last workbench window may have asked for a quit that the service refused meanwhile;
  // its question stays open and changes nothing here.
  const auto ended = program.wait(30s);
  ASSERT_TRUE(ended.has_value()) << rig.errors();
  EXPECT_EQ(ended, std::optional<int>(0)) << rig.errors();
}

}  // namespace
