// Computer use through the real program and the headless driver, signed in with the stand-ins,
// against a described stand-in desktop and the stand-in capture helper: every command answers the
// main window and refuses every other window and a frame inside the page; a pause is confirmed by the
// stand-in local service, a refused and a hung confirmation hold input and say why; an appshot and an
// observation; an action validated and refused with its sentences.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "program_rig.hpp"
#include "support/png.hpp"

namespace computer_end_to_end {

using namespace apptest;

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path temp = file.string() + ".next";
  std::ofstream(temp, std::ios::binary) << text;
  fs::rename(temp, file);
}

// The computer-control events the pages got since the last look, as "name payload".
std::vector<std::string> control_events(framework::DriverClient& driver, std::size_t at_least,
                                        std::string_view until = {}) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    auto notice = driver.next_notice("event", 100ms);
    if (notice) {
      const std::string name(notice->at("event").as_string());
      if (name.starts_with("brevaro:computer-control"))
        out.push_back(name + " " + json::serialize(notice->at("payload")));
      continue;
    }
    if (out.size() >= at_least &&
        (until.empty() || (!out.empty() && out.back().find(until) != std::string::npos)))
      break;
  }
  return out;
}

// The state event as the page reads it: "paused", "epoch" and "error", in this order.
std::string state(bool paused, int epoch, std::optional<std::string> error = std::nullopt) {
  return std::string("brevaro:computer-control-state {\"paused\":") + (paused ? "true" : "false") +
         ",\"epoch\":" + std::to_string(epoch) +
         ",\"error\":" + (error ? json::serialize(json::value(*error)) : std::string("null")) + "}";
}

// Commands the permission tables grant to no window: refused before their bodies everywhere.
bool acl_refused(std::string_view cmd) {
  return cmd == "computer_refresh_permissions" || cmd == "computer_request_permission" ||
         cmd == "computer_open_permission_settings" || cmd == "computer_preview";
}

struct Computer {
  // `control`: the computer-control.json an earlier run left, if any.
  explicit Computer(std::optional<std::string> control = std::nullopt) {
    if (control)
      write_file(control_file(), *control);
    write_file(desktop, "{}");
    write_file(editor, "");
    write_file(scenario, "{}");
    rig.vars["LYCEO_DEV_COMPUTER_DESKTOP"] = desktop.string();
    rig.vars["LYCEO_DEV_COMPUTER_CONTROL_SPEED"] = "20";
    rig.vars["LYCEO_STANDIN_SCENARIO"] = scenario.string();
    // The capture helper is started from the system folder in the application's data folder.
    const fs::path helper_dir =
        rig.dir.path / "data" / "ai.kelmora.lyceo" / "system" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(helper_dir);
    fs::copy_file(LYCEO_CAPTURE_HELPER_PATH, helper_dir / "powershell.exe");
    fs::permissions(helper_dir / "powershell.exe", fs::perms::owner_all);
    behaviour = helper_dir / "behaviour";
    write_file(
        behaviour,
        "output 0\n"
        R"({"image":")" +
            base::base64_encode(testpng::png_head(640, 480)) +
            R"(","width":640,"height":480,"text":"Chapter one","truncated":false,"textError":null,"error":null})");
    describe(true);
    program.emplace(rig.vars, rig.dir.path / "stderr.txt");
    auto connected = rig.signed_in();
    EXPECT_TRUE(connected) << connected.error();
    if (connected)
      driver.emplace(std::move(*connected));
  }
  ~Computer() {
    if (driver)
      (void)driver->request(json::object{{"op", "quit"}});
    if (program) {
      EXPECT_TRUE(program->wait(20s).has_value());
    }
  }

  // One editor window in front on an unlocked desktop, or the same desktop locked.
  void describe(bool unlocked) {
    json::object d{{"session", "active"},
                   {"inputDesktop", unlocked ? "Default" : "Winlogon"},
                   {"currentPid", 1},
                   {"foreground", 10},
                   {"processes",
                    json::array{json::object{{"pid", 200}, {"imagePath", editor.string()}, {"created", 7}}}},
                   {"windows", json::array{json::object{{"handle", 10},
                                                        {"pid", 200},
                                                        {"className", "AppWindow"},
                                                        {"rect", json::array{100, 50, 900, 650}}}}}};
    write_file(desktop, json::serialize(d));
  }
  // The local service the sign-in started has answered its readiness probe.
  void wait_for_the_service() const {
    for (int i = 0; i < 500; ++i) {
      for (auto& line : record_lines(rig.record))
        if (line.at("kind") == "request" && line.at("path") == "/global/health") {
          std::this_thread::sleep_for(300ms);
          return;
        }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the local service did not start";
  }
  void set_scenario(std::string_view text) { write_file(scenario, std::string(text)); }
  fs::path control_file() const {
    return rig.dir.path / "data" / "ai.kelmora.lyceo" / "computer-control.json";
  }
  // The access preferences file, written as an older version with control on would have left it.
  fs::path access_file() const {
    for (const auto& e : fs::recursive_directory_iterator(rig.dir.path / "data"))
      if (e.path().filename() == "computer-access.json")
        return e.path();
    return {};
  }
  std::vector<json::object> control_requests() const {
    std::vector<json::object> out;
    for (auto& line : record_lines(rig.record))
      if (line.at("kind") == "request" && line.at("path") == "/global/computer-control")
        out.push_back(line);
    return out;
  }

  SignInRig rig;
  fs::path desktop = rig.dir.path / "desktop.json";
  fs::path editor = rig.dir.path / "apps" / "editor";
  fs::path scenario = rig.dir.path / "local-service-scenario.json";
  fs::path behaviour;
  std::optional<Program> program;
  std::optional<framework::DriverClient> driver;
};

TEST(ComputerEndToEnd, EveryCommandAnswersOnlyTheMainWindow) {
  Computer c;
  ASSERT_TRUE(c.driver);
  auto& driver = *c.driver;
  const std::string guard = "Computer access is available only from the main Brevaro app";
  const json::object click{{"type", "click"}, {"x", 1}, {"y", 2}, {"right", false}};
  const json::object payload{
      {"visible", true}, {"busy", false}, {"selected", ""}, {"windows", json::array{}}};
  struct Row {
    std::string cmd;
    json::object args;
  };
  const std::vector<Row> commands = {
      {"computer_status", {}},
      {"computer_refresh_permissions", {}},
      {"computer_request_permission", {{"kind", "accessibility"}}},
      {"computer_open_permission_settings", {{"kind", "screenRecording"}}},
      {"computer_control_status", {}},
      {"computer_control_update", {{"paused", false}}},
      {"computer_applications", {}},
      {"computer_preferences", {}},
      {"computer_update_preferences", {{"input", json::object{}}}},
      {"computer_snapshot", {{"input", {{"bundleId", "a.b"}}}}},
      {"computer_inspect", {{"bundleId", "a.b"}}},
      {"computer_observe", {{"bundleId", "a.b"}, {"timeoutMs", 100}}},
      {"computer_live", {{"action", "status"}}},
      {"computer_preview", {{"payload", payload}}},
      {"computer_act", {{"bundleId", "a.b"}, {"action", click}}},
      {"computer_cancel", {{"expectedEpoch", 0}}},
  };
  // From the main window each command reaches its body: an answer, or a sentence of its own.
  for (const auto& row : commands) {
    auto reply = invoke(driver, "main", row.cmd, row.args);
    const std::string answer = json::serialize(reply);
    if (acl_refused(row.cmd)) {
      EXPECT_NE(answer.find("not allowed by ACL"), std::string::npos) << row.cmd << ": " << answer;
      continue;
    }
    EXPECT_EQ(answer.find(guard), std::string::npos) << row.cmd << ": " << answer;
    EXPECT_EQ(answer.find("not available yet"), std::string::npos) << row.cmd << ": " << answer;
  }

  // A second workbench window passes the permission tables and meets the guard; the sign-in window
  // and a frame of another origin inside the main page are refused before any body runs.
  const std::string second = open_second_window(driver);
  ASSERT_FALSE(second.empty());
  for (const auto& row : commands) {
    // The control commands are granted to the main webview alone, so the tables refuse them too.
    const std::string refused = err(driver, second, row.cmd, row.args);
    if (acl_refused(row.cmd) || row.cmd.starts_with("computer_control_"))
      EXPECT_NE(refused.find("not allowed by ACL"), std::string::npos) << row.cmd << ": " << refused;
    else
      EXPECT_EQ(refused, guard) << row.cmd;
    EXPECT_TRUE(invoke(driver, "lyceo-sign-in", row.cmd, row.args).contains("err")) << row.cmd;
    const auto framed = invoke(driver, "main", row.cmd, row.args, "http://mcp-app.localhost");
    EXPECT_TRUE(framed.contains("err")) << row.cmd << ": " << json::serialize(framed);
  }
  // Decoding comes before the guard.
  EXPECT_EQ(err(driver, second, "computer_act", {{"bundleId", "a.b"}, {"action", {{"type", "click"}}}})
                .rfind("invalid args `action` for command `computer_act`: ", 0),
            0u);
}

TEST(ComputerEndToEnd, AppshotObservationActionsAndPermissions) {
  Computer c;
  ASSERT_TRUE(c.driver);
  auto& driver = *c.driver;
  EXPECT_EQ(
      ok(driver, "main", "computer_status"),
      json::parse(R"({"supported":true,"controlSupported":false,"screenRecording":true,"accessibility":true,)"
                  R"("consentRevision":1,"desktopSession":"active","mainAccessibility":null,)"
                  R"("mainScreenRecording":null,"helper":null})"));
  // The permission tables grant the permission commands to no window.
  EXPECT_EQ(err(driver, "main", "computer_request_permission", {{"kind", "accessibility"}}),
            "Command computer_request_permission not allowed by ACL");

  // The list names the editor; the access preferences start empty.
  const json::value list = ok(driver, "main", "computer_applications");
  ASSERT_TRUE(list.is_array() && list.as_array().size() == 1) << json::serialize(list);
  const std::string id(list.as_array()[0].at("bundleId").as_string());
  EXPECT_EQ(list.as_array()[0],
            json::parse(R"({"bundleId":")" + id +
                        R"(","name":"editor","running":true,"foreground":true,"icon":null})"));
  EXPECT_EQ(ok(driver, "main", "computer_preferences"),
            json::parse(R"({"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,)"
                        R"("allowedApps":[],"allApps":false,"consentRevision":0})"));
  EXPECT_EQ(err(driver, "main", "computer_snapshot", {{"input", {{"bundleId", id}}}}),
            "Application access has not been authorized");
  EXPECT_EQ(
      err(driver, "main", "computer_update_preferences",
          {{"input", {{"controlEnabled", true}, {"allowedApps", json::array{id}}, {"consentRevision", 1}}}}),
      "Native computer control is not available on Windows yet");
  EXPECT_EQ(
      ok(driver, "main", "computer_update_preferences",
         {{"input",
           {{"appshotsEnabled", true}, {"allowedApps", json::array{id, id}}, {"consentRevision", 1}}}}),
      json::parse(
          R"({"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":true,"allowedApps":[")" + id +
          R"("],"allApps":false,"consentRevision":1})"));

  // The appshot: the helper's image and text, the window's rectangle.
  const json::value shot =
      ok(driver, "main", "computer_snapshot", {{"input", {{"bundleId", id}, {"includeText", true}}}});
  ASSERT_TRUE(shot.is_object()) << json::serialize(shot);
  EXPECT_EQ(shot.at("application").at("bundleId"), json::value(id));
  EXPECT_EQ(shot.at("image"),
            json::value("data:image/png;base64," + base::base64_encode(testpng::png_head(640, 480))));
  EXPECT_EQ(shot.at("width"), 640);
  const auto& bounds = shot.at("bounds").as_object();
  EXPECT_EQ(bounds.at("x").to_number<double>(), 100);
  EXPECT_EQ(bounds.at("y").to_number<double>(), 50);
  EXPECT_EQ(bounds.at("width").to_number<double>(), 800);
  EXPECT_EQ(bounds.at("height").to_number<double>(), 600);
  EXPECT_EQ(shot.at("text"), "Chapter one");
  EXPECT_EQ(shot.at("textError"), nullptr);
  EXPECT_TRUE(std::string(shot.at("capturedAt").as_string()).ends_with("+00:00")) << shot.at("capturedAt");
  // Without includeText the helper's text stays out of the answer.
  const json::value bare = ok(driver, "main", "computer_snapshot", {{"input", {{"bundleId", id}}}});
  ASSERT_TRUE(bare.is_object()) << json::serialize(bare);
  EXPECT_EQ(bare.at("text"), nullptr);
  EXPECT_EQ(bare.at("width"), 640);

  // Two programs whose names differ only in case are two applications here.
  const fs::path upper = c.rig.dir.path / "apps" / "Tool";
  const fs::path lower = c.rig.dir.path / "apps" / "tool";
  write_file(upper, "one");
  write_file(lower, "two");
  json::array processes, windows;
  for (int i = 0; i < 2; ++i) {
    processes.push_back(
        json::object{{"pid", 300 + i}, {"imagePath", (i == 0 ? upper : lower).string()}, {"created", 8 + i}});
    windows.push_back(json::object{{"handle", 20 + i},
                                   {"pid", 300 + i},
                                   {"className", "AppWindow"},
                                   {"rect", json::array{100, 50, 900, 650}}});
  }
  write_file(c.desktop, json::serialize(json::object{{"session", "active"},
                                                     {"inputDesktop", "Default"},
                                                     {"currentPid", 1},
                                                     {"foreground", 20},
                                                     {"processes", processes},
                                                     {"windows", windows}}));
  const json::value tools = ok(driver, "main", "computer_applications");
  ASSERT_TRUE(tools.is_array() && tools.as_array().size() == 2) << json::serialize(tools);
  std::vector<std::string> names;
  for (const auto& a : tools.as_array())
    names.emplace_back(a.at("name").as_string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Tool", "tool"}));
  EXPECT_NE(tools.as_array()[0].at("bundleId"), tools.as_array()[1].at("bundleId"));
  c.describe(true);
  // A locked desktop is refused.
  c.describe(false);
  EXPECT_EQ(err(driver, "main", "computer_snapshot", {{"input", {{"bundleId", id}}}}),
            "Computer capture requires your unlocked, active Windows desktop");
  EXPECT_EQ(ok(driver, "main", "computer_status").at("desktopSession"), "locked");
  c.describe(true);

  // Observation and inspection check everything and need application control.
  EXPECT_EQ(err(driver, "main", "computer_observe", {{"bundleId", id}, {"timeoutMs", 99}}),
            "Observation must last between 100 and 10000 milliseconds");
  EXPECT_EQ(err(driver, "main", "computer_observe", {{"bundleId", id}, {"timeoutMs", 100}}),
            "This computer feature is turned off");
  EXPECT_EQ(err(driver, "main", "computer_inspect", {{"bundleId", id}}),
            "This computer feature is turned off");

  // An action: validated, then checked against the access preferences, then refused here.
  const json::object scroll{{"type", "scroll"}, {"x", 1}, {"y", 2}, {"dx", 0}, {"dy", -2001}};
  EXPECT_EQ(err(driver, "main", "computer_act", {{"bundleId", id}, {"action", scroll}}),
            "Scroll distance must be at most 2000 points");
  EXPECT_EQ(err(driver, "main", "computer_act",
                {{"bundleId", id}, {"action", {{"type", "type"}, {"text", "a\rb"}}}}),
            "Type between 1 and 4000 characters without control codes");
  const json::object key{{"type", "key"}, {"key", "Enter"}, {"modifiers", json::array{"Control"}}};
  EXPECT_EQ(err(driver, "main", "computer_act", {{"bundleId", id}, {"action", key}}),
            "This computer feature is turned off");
  EXPECT_EQ(err(driver, "main", "computer_act", {{"bundleId", "ai.kelmora.lyceo"}, {"action", key}}),
            "This application cannot be accessed");
  const fs::path access = c.access_file();
  ASSERT_FALSE(access.empty());
  write_file(access, R"({"controlEnabled":true,"allowedApps":[")" + id + R"("],"consentRevision":1})");
  EXPECT_EQ(err(driver, "main", "computer_act", {{"bundleId", id}, {"action", key}}),
            "Application control currently requires macOS");
  EXPECT_EQ(err(driver, "main", "computer_observe", {{"bundleId", id}, {"timeoutMs", 10000}}),
            "Application observation currently requires macOS");
  EXPECT_EQ(err(driver, "main", "computer_inspect", {{"bundleId", id}}),
            "Application inspection currently requires macOS");
  EXPECT_EQ(err(driver, "main", "computer_control_update", {{"paused", false}}),
            "Computer Use currently requires macOS");
  EXPECT_EQ(err(driver, "main", "computer_live", {{"action", "scope"}, {"owner", "project"}}),
            "Live window sharing currently requires macOS");
  const json::object preview{
      {"payload", {{"visible", true}, {"busy", false}, {"selected", ""}, {"windows", json::array{}}}}};
  EXPECT_EQ(err(driver, "main", "computer_preview", preview), "Command computer_preview not allowed by ACL");
}

TEST(ComputerEndToEnd, PausesAreConfirmedRefusedOrLeftHanging) {
  Computer c;
  ASSERT_TRUE(c.driver);
  auto& driver = *c.driver;
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  c.wait_for_the_service();
  EXPECT_EQ(ok(driver, "main", "computer_control_status"),
            json::parse(R"({"paused":false,"epoch":0,"error":null})"));
  (void)control_events(driver, 0);

  // Confirmed: the stand-in echoes the decision; the live-sharing note is cleared by the confirmation.
  const std::size_t before = c.control_requests().size();
  EXPECT_EQ(ok(driver, "main", "computer_control_update", {{"paused", true}}),
            json::parse(R"({"paused":true,"epoch":1,"error":null})"));
  const auto confirmed = control_events(driver, 4, state(true, 1));
  ASSERT_GE(confirmed.size(), 4u);
  EXPECT_EQ(confirmed.front(), state(true, 1));
  EXPECT_EQ(confirmed.back(), state(true, 1));
  auto requests = c.control_requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().at("body"), R"({"epoch":1,"paused":true})");
  EXPECT_EQ(requests.back().at("auth"), "ok");
  EXPECT_EQ(requests.back().at("contentType"), "application/json");
  // Appshots of a paused state: without bringing a window forward nothing checks the epoch.
  EXPECT_EQ(err(driver, "main", "computer_snapshot", {{"input", {{"bundleId", "a.b"}, {"activate", true}}}}),
            "Computer Use is paused. Resume it explicitly from Brevaro before sending new actions.");
  EXPECT_EQ(err(driver, "main", "computer_snapshot", {{"input", {{"bundleId", "a.b"}}}}),
            "Application access has not been authorized");

  // Refused: the first failure moves the epoch on and holds input; it is said once.
  c.set_scenario(R"({"computerControl": {"mode": "refuse"}})");
  EXPECT_EQ(ok(driver, "main", "computer_control_update", {{"paused", true}}),
            json::parse(R"({"paused":true,"epoch":2,"error":null})"));
  const std::string refused = "Computer Use synchronization returned HTTP 503";
  const auto held = control_events(driver, 5, refused);
  EXPECT_NE(std::find(held.begin(), held.end(), "brevaro:computer-control-sync-error \"" + refused + "\""),
            held.end());
  EXPECT_NE(std::find(held.begin(), held.end(), state(true, 3, refused)), held.end());
  EXPECT_EQ(ok(driver, "main", "computer_control_status").at("epoch"), 3);
  // An epoch the page could not hold exactly is refused by decoding.
  EXPECT_NE(err(driver, "main", "computer_cancel", {{"expectedEpoch", 9007199254740992ULL}})
                .find("Computer control epoch must be a safe integer"),
            std::string::npos);

  // Hung: the exchange is given up on at its limit, and the pages hear why.
  c.set_scenario(R"({"computerControl": {"mode": "hang"}})");
  EXPECT_EQ(ok(driver, "main", "computer_control_update", {{"paused", true}}).at("epoch"), 4);
  const std::string hung =
      "The local service did not confirm Computer Use state. Computer input remains protected.";
  const auto hanging = control_events(driver, 2, hung);
  EXPECT_NE(std::find(hanging.begin(), hanging.end(), "brevaro:computer-control-sync-error \"" + hung + "\""),
            hanging.end());
  EXPECT_EQ(ok(driver, "main", "computer_control_status"),
            json::parse(R"({"paused":true,"epoch":5,"error":")" + hung + "\"}"));

  // Back to a confirming service: the retrying task confirms the current epoch.
  c.set_scenario("{}");
  const auto recovered = control_events(driver, 1, state(true, 5));
  ASSERT_FALSE(recovered.empty());
  EXPECT_EQ(recovered.back(), state(true, 5));
  // Cancel: the current epoch moves on and is confirmed; a stale one changes nothing.
  EXPECT_EQ(ok(driver, "main", "computer_cancel", {{"expectedEpoch", 5}}), nullptr);
  EXPECT_EQ(ok(driver, "main", "computer_cancel", {{"expectedEpoch", 5}}), nullptr);
  EXPECT_EQ(ok(driver, "main", "computer_control_status").at("epoch"), 6);
}

TEST(ComputerEndToEnd, APauseAtTheLastEpochStillPauses) {
  Computer c(R"({"paused":false,"epoch":9007199254740991})");
  ASSERT_TRUE(c.driver);
  auto& driver = *c.driver;
  const json::value last = json::parse("9007199254740991");
  EXPECT_EQ(ok(driver, "main", "computer_control_status").at("paused"), false);
  // No epoch is left, which the answer says; the pause holds all the same, and is saved.
  EXPECT_EQ(err(driver, "main", "computer_control_update", {{"paused", true}}),
            "Computer control generation is exhausted; input remains disabled");
  const json::value status = ok(driver, "main", "computer_control_status");
  EXPECT_EQ(status.at("paused"), true);
  EXPECT_EQ(status.at("epoch"), last);
  EXPECT_EQ(err(driver, "main", "computer_snapshot", {{"input", {{"bundleId", "a.b"}, {"activate", true}}}}),
            "Computer Use is paused. Resume it explicitly from Brevaro before sending new actions.");
  std::ifstream in(c.control_file());
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_EQ(json::parse(saved.str()).at("paused"), true);
}

}  // namespace computer_end_to_end
