// The desktop pet in the real program, through the headless driver, after a student signed in: the
// claim answers that pets need the other system, a sync is refused under every lease, the main window
// cannot read the pet, a second workbench window is refused as a requester, the voice hand-off is
// granted to no window, and the pet log is written, rotated past its limit and closed at exit.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"

namespace {

using namespace apptest;

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CompanionEndToEnd, ThePetAnswersForThisPlatformAndItsLogRotates) {
  SignInRig rig;
  // The pet log of an earlier run, close to its limit.
  const fs::path logs = rig.dir.path / "state" / "ai.kelmora.lyceo" / "logs";
  fs::create_directories(logs);
  const std::string earlier(65500, 'x');
  std::ofstream(logs / "brevaro-desktop-pet.log") << earlier;
  std::ofstream(logs / "brevaro-desktop-pet.previous.log") << "oldest\n";

  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
  ASSERT_TRUE(main_window_shows(driver)) << rig.errors();

  // The main window claims the pet: not on this platform. A sync under any lease is refused.
  EXPECT_EQ(err(driver, "main", "companion_window_claim"), "Desktop pets currently require macOS");
  const json::object payload{
      {"selected", "tansy"}, {"name", "Tansy"}, {"size", 80}, {"tasks", json::array{}}};
  EXPECT_EQ(err(driver, "main", "companion_window_sync", {{"lease", ""}, {"payload", payload}}),
            "The pet belongs to an expired conversation scope");
  EXPECT_EQ(err(driver, "main", "companion_window_read"), "This window cannot access the desktop pet");
  // A payload that breaks a rule is refused before any lease is looked at.
  json::object small = payload;
  small["size"] = 47;
  EXPECT_EQ(err(driver, "main", "companion_window_sync",
                {{"lease", "00000000-0000-4000-8000-000000000000"}, {"payload", small}}),
            "The desktop pet presentation is invalid");
  EXPECT_FALSE(windows_of(driver).contains("companion-window"));
  // A payload in array form that stops short names the position of the field it lacks: "size".
  EXPECT_EQ(err(driver, "main", "companion_window_sync",
                {{"lease", ""}, {"payload", json::array{json::value("tansy"), json::value("Tansy")}}}),
            "invalid args `payload` for command `companion_window_sync`: invalid length 3, expected struct "
            "CompanionWindowPayload with 10 elements");

  // A second workbench window is let through by the permission tables but is not the main window.
  const std::string second = open_second_window(driver);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(err(driver, second, "companion_window_claim"), "This window cannot access the desktop pet");
  EXPECT_EQ(err(driver, second, "companion_window_sync", {{"lease", ""}, {"payload", payload}}),
            "This window cannot access the desktop pet");
  // With the lease of no claim, the main window's hide finds the empty lease held and hides nothing.
  EXPECT_EQ(ok_of(invoke(driver, "main", "companion_window_hide", {{"lease", ""}})).at("ok"),
            json::value(nullptr));

  // The voice hand-off is granted to no window: both are refused before the command runs.
  for (const std::string& window : {std::string("main"), second}) {
    EXPECT_EQ(err(driver, window, "companion_voice_claim"),
              "Command companion_voice_claim not allowed by ACL");
    EXPECT_EQ(err(driver, window, "companion_voice_keepalive", {{"lease", ""}, {"active", true}}),
              "Command companion_voice_keepalive not allowed by ACL");
    EXPECT_EQ(err(driver, window, "companion_voice_intent"),
              "Command companion_voice_intent not allowed by ACL");
  }

  // The first entry would have passed 64 KiB: the earlier log became the previous one.
  EXPECT_EQ(read_file(logs / "brevaro-desktop-pet.previous.log"), earlier);
  std::string log = read_file(logs / "brevaro-desktop-pet.log");
  EXPECT_NE(log.find(" event=SyncLease lease=false payload=false voice=false expanded=false\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" event=SyncDispatch "), std::string::npos) << log;
  EXPECT_NE(log.find(" event=SyncPayload "), std::string::npos) << log;
  EXPECT_NE(log.find(" event=SyncCaller "), std::string::npos) << log;
  EXPECT_NE(log.find(" event=RendererHide "), std::string::npos) << log;
  EXPECT_EQ(log.find("xxxx"), std::string::npos);

  // At exit the companion is cleaned up, which the log records.
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "quit"}})).contains("ok"));
  const auto ended = program.wait(30s);
  ASSERT_TRUE(ended.has_value()) << rig.errors();
  log = read_file(logs / "brevaro-desktop-pet.log");
  EXPECT_NE(log.find(" event=Shutdown "), std::string::npos) << log;
}

}  // namespace
