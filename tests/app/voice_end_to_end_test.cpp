// Voice, dictation and the two global shortcuts through the real program and the headless driver: a
// signed-in student's main window asks for the shortcut states, changes them and gets their notices;
// the dictation commands check their arguments and the caller and answer this build's sentence; the
// voice orb is shown at the bottom-right of the main window's screen, fed and hidden.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "framework/app.hpp"
#include "program_rig.hpp"

namespace voice_end_to_end {

using namespace apptest;

// The scripts evaluated in the main window that raise `event`, as they come, until `count` of them
// arrived (or 10 s passed).
std::vector<std::string> page_events(framework::DriverClient& driver, std::string_view event,
                                     std::size_t count) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    auto notice = driver.next_notice("eval", 200ms);
    if (!notice)
      continue;
    const std::string script(notice->at("script").as_string());
    if (notice->at("webview") == "main" && script.find("\"" + std::string(event) + "\"") != std::string::npos)
      out.push_back(script);
  }
  return out;
}

std::string notice(std::string_view event, int generation) {
  return "window.dispatchEvent(new CustomEvent(\"" + std::string(event) +
         "\",{detail:{\"generation\":" + std::to_string(generation) + "}}));";
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Signed {
  Signed() : program(rig.vars, rig.dir.path / "stderr.txt") {
    auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
    EXPECT_TRUE(connected) << connected.error();
    driver.emplace(std::move(*connected));
    EXPECT_TRUE(windows_at_the_gate(*driver).contains("lyceo-sign-in"));
    EXPECT_TRUE(ok_of(driver->request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
    EXPECT_TRUE(rig.sign_in(*driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"))
        << rig.errors();
    EXPECT_TRUE(windows_with(*driver, "main").contains("main"));
  }
  ~Signed() {
    if (driver)
      (void)driver->request(json::object{{"op", "quit"}});
    EXPECT_TRUE(program.wait(20s).has_value());
  }
  fs::path settings() const { return rig.dir.path / "config" / "ai.kelmora.lyceo"; }
  SignInRig rig;
  Program program;
  std::optional<framework::DriverClient> driver;
};

TEST(VoiceEndToEnd, TheShortcutCommandsAnswerAndTellTheMainWindow) {
  Signed s;
  auto& driver = *s.driver;
  constexpr std::string_view voice = "brevaro:voice-shortcut-changed";
  constexpr std::string_view shots = "brevaro:appshots-shortcut-changed";

  // The start-up restored both choices (no files yet): one notice each, generation 1.
  EXPECT_EQ(page_events(driver, voice, 1), (std::vector<std::string>{notice(voice, 1)}));
  EXPECT_EQ(ok(driver, "main", "voice_shortcut_status"),
            json::parse(R"({"choice":"none","registered":false,"generation":1,"error":null})"));
  EXPECT_EQ(ok(driver, "main", "appshots_shortcut_status"),
            json::parse(R"({"choice":"none","registered":false,"generation":1,"error":null})"));

  // A key combination is recorded as unavailable here; off is saved.
  EXPECT_EQ(
      ok(driver, "main", "voice_shortcut_update", {{"choice", "commandOptionSpace"}}),
      json::parse(
          R"({"choice":"none","registered":false,"generation":1,"error":"Global voice shortcuts currently require macOS"})"));
  EXPECT_FALSE(fs::exists(s.settings() / "voice-shortcut.json"));
  EXPECT_EQ(ok(driver, "main", "voice_shortcut_update", {{"choice", "none"}}),
            json::parse(R"({"choice":"none","registered":false,"generation":2,"error":null})"));
  EXPECT_EQ(read(s.settings() / "voice-shortcut.json"), R"({"choice":"none"})");
  EXPECT_EQ(page_events(driver, voice, 2), (std::vector<std::string>{notice(voice, 1), notice(voice, 2)}));
  EXPECT_EQ(err(driver, "main", "voice_shortcut_update", {{"choice", "CommandShiftSpace"}})
                .rfind("invalid args `choice` for command `voice_shortcut_update`: unknown variant "
                       "`CommandShiftSpace`",
                       0),
            0u);

  // No press is ever pending here; a malformed request is refused before the body.
  EXPECT_EQ(ok(driver, "main", "voice_shortcut_take", {{"request", {{"generation", 2}, {"token", "t"}}}}),
            false);
  EXPECT_EQ(ok(driver, "main", "voice_shortcut_take", {{"request", json::array{3, "t"}}}), false);
  for (json::value bad :
       {json::parse(R"({"generation":2,"token":"t","x":1})"), json::parse(R"({"generation":2})"),
        json::parse(R"({"generation":-1,"token":"t"})"), json::parse(R"({"generation":1.5,"token":"t"})"),
        json::parse(R"([1])"), json::parse(R"([1,"t",2])")})
    EXPECT_EQ(err(driver, "main", "voice_shortcut_take", {{"request", bad}})
                  .rfind("invalid args `request` for command `voice_shortcut_take`: ", 0),
              0u)
        << json::serialize(bad);

  // The Daduvazo shortcut's prerequisites: the access settings have it off.
  EXPECT_EQ(
      ok(driver, "main", "appshots_shortcut_update", {{"choice", "commandShift2"}}),
      json::parse(
          R"({"choice":"commandShift2","registered":false,"generation":2,"error":"Enable Daduvazo and choose allowed applications before enabling its shortcut"})"));
  EXPECT_EQ(read(s.settings() / "appshots-shortcut.json"), R"({"choice":"commandShift2"})");
  EXPECT_EQ(page_events(driver, shots, 1), (std::vector<std::string>{notice(shots, 2)}));
  EXPECT_EQ(ok(driver, "main", "appshots_shortcut_take",
               {{"request", {{"bundleId", "a.b"}, {"generation", 2}, {"token", "t"}}}}),
            false);
  EXPECT_EQ(err(driver, "main", "appshots_shortcut_take",
                {{"request", {{"bundleid", "a.b"}, {"generation", 2}, {"token", "t"}}}})
                .rfind("invalid args `request` for command `appshots_shortcut_take`: ", 0),
            0u);

  // Only the main app may ask: the sign-in window is refused by the permission tables or the guard.
  EXPECT_FALSE(invoke(driver, "lyceo-sign-in", "voice_shortcut_status").contains("ok"));
}

TEST(VoiceEndToEnd, TheDictationCommandsCheckTheirArgumentsAndAnswerThisBuildsSentence) {
  Signed s;
  auto& driver = *s.driver;
  const std::string here = "Desktop dictation currently requires macOS";
  const json::value prefs = json::parse(
      R"({"hold":"none","toggle":"commandShiftD","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":true})");
  struct Row {
    std::string cmd;
    json::object args;
  };
  const std::vector<Row> accepted = {
      {"dictation_status", {{"account", "a"}}},
      {"dictation_prepare", {{"account", "a"}, {"token", "t"}}},
      {"dictation_start", {{"account", "a"}, {"token", "t"}}},
      {"dictation_activate", {}},
      {"dictation_activate", {{"account", nullptr}}},
      {"dictation_update", {{"account", "a"}, {"revision", "3"}, {"preferences", prefs}}},
      {"dictation_update",
       {{"account", "a"},
        {"revision", "3"},
        {"preferences", json::parse(R"(["optionSpace","none","macosService","fr",["x"],false])")}}},
      {"dictation_request_permissions", {{"account", "a"}}},
      {"dictation_stop", {{"account", "a"}, {"token", "t"}}},
      {"dictation_cancel", {{"account", "a"}, {"token", "t"}}},
      {"dictation_dismiss", {{"account", "a"}, {"token", "t"}}},
      {"dictation_records", {{"account", "a"}}},
      {"dictation_audio", {{"account", "a"}, {"id", "r1"}}},
      {"dictation_remove", {{"account", "a"}}},
  };
  for (const auto& row : accepted)
    EXPECT_EQ(err(driver, "main", row.cmd, row.args), here) << row.cmd;

  struct Refused {
    std::string cmd;
    json::object args;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"dictation_status", {}, "invalid args `account` for command `dictation_status`: "},
      {"dictation_audio", {{"account", "a"}}, "invalid args `id` for command `dictation_audio`: "},
      {"dictation_update",
       {{"account", "a"}, {"revision", 3}, {"preferences", prefs}},
       "invalid args `revision` for command `dictation_update`: "},
      {"dictation_update",
       {{"account", "a"}, {"revision", "3"}, {"preferences", json::parse(R"({"hold":"none","zoom":1})")}},
       "invalid args `preferences` for command `dictation_update`: unknown field `zoom`, expected one of "
       "`hold`, `toggle`, `processing`, `locale`, `dictionary`, `saveRecent`"},
      {"dictation_update",
       {{"account", "a"},
        {"revision", "3"},
        {"preferences", json::parse(R"(["none","none","onDevice","en",[]])")}},
       "invalid args `preferences` for command `dictation_update`: invalid length 5, expected struct "
       "DictationPreferences with 6 elements"},
  };
  for (const auto& row : refused) {
    const std::string got = err(driver, "main", row.cmd, row.args);
    EXPECT_EQ(got.rfind(row.error, 0), 0u) << row.cmd << ": " << got;
  }
}

TEST(VoiceEndToEnd, TheOrbIsShownAtTheBottomRightFedAndHidden) {
  Signed s;
  auto& driver = *s.driver;
  // Before the orb exists its updates reach nobody, and a hide creates nothing.
  EXPECT_EQ(ok(driver, "main", "voice_orb_update", {{"level", 0.5}, {"state", "listening"}}), nullptr);
  EXPECT_EQ(ok(driver, "main", "voice_orb_hide"), nullptr);
  EXPECT_FALSE(windows_of(driver).contains("voice-orb"));

  // A screen at scale 1.5 with a taskbar of 40 physical pixels.
  json::object monitors =
      json::parse(
          R"({"op":"monitors","monitors":[{"area":[0,0,2560,1440],"workArea":[0,0,2560,1400],"scale":1.5}]})")
          .as_object();
  (void)ok_of(driver.request(std::move(monitors)));
  EXPECT_EQ(ok(driver, "main", "voice_orb_show"), nullptr);
  auto orb = windows_of(driver).at("voice-orb");
  EXPECT_EQ(orb.at("visible"), true);
  EXPECT_EQ(orb.at("focused"), false);
  EXPECT_EQ(orb.at("url"), "http://app.localhost/voice-status.html");
  EXPECT_EQ(orb.at("x").to_number<double>(), 2128);
  EXPECT_EQ(orb.at("y").to_number<double>(), 1262);

  EXPECT_EQ(ok(driver, "main", "voice_orb_update", {{"level", 0.25}, {"state", "speaking"}}), nullptr);
  std::optional<json::object> update;
  for (int i = 0; i < 50 && !update; ++i) {
    auto n = driver.next_notice("event", 200ms);
    // The update sent before the orb existed is on its way too; it reached no window.
    if (n && n->at("event") == "voice-orb-update" && n->at("payload").at("state") == "speaking")
      update = *n;
  }
  ASSERT_TRUE(update);
  EXPECT_EQ(update->at("target"), "voice-orb");
  EXPECT_EQ(update->at("payload").at("level").to_number<double>(), 0.25);
  EXPECT_EQ(update->at("payload").at("state"), "speaking");

  EXPECT_EQ(ok(driver, "main", "voice_orb_hide"), nullptr);
  EXPECT_EQ(windows_of(driver).at("voice-orb").at("visible"), false);
  EXPECT_EQ(ok(driver, "main", "voice_orb_show"), nullptr);
  EXPECT_EQ(windows_of(driver).at("voice-orb").at("visible"), true);
}

}  // namespace voice_end_to_end
