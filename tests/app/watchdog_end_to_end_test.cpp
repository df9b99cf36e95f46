// The webview watchdog in the real program, through the headless driver, which plays the workbench
// page and answers its health probe: a healthy page is left alone; a page that stops answering is
// reloaded once, then the user is asked; Reload starts over and asks again while the page stays hung;
// Quit ends the program; a page nobody plays is left alone. The development build runs the
// watchdog's schedule 20 times faster, so the whole episode takes seconds.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"

namespace {

using namespace apptest;

struct Seen {
  int probes = 0;
  int reloads = 0;
  std::optional<json::object> dialog;
};

// Notices until a dialog opens or `wait` passes.
Seen follow(framework::DriverClient& driver, std::chrono::milliseconds wait) {
  Seen seen;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!seen.dialog && std::chrono::steady_clock::now() < end) {
    auto notice = driver.next_notice(std::nullopt, 100ms);
    if (!notice)
      continue;
    const auto kind = notice->at("notice").as_string();
    if (kind == "evaluate" && notice->at("webview") == "main")
      ++seen.probes;
    else if (kind == "window" && notice->at("op") == "navigated" && notice->at("label") == "main")
      ++seen.reloads;
    else if (kind == "dialog")
      seen.dialog = *notice;
  }
  return seen;
}

TEST(WatchdogEndToEnd, AHungWorkbenchIsReloadedThenTheUserDecides) {
  SignInRig rig;
  rig.vars["LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED"] = "20";
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  // The workbench page will answer every probe: painted.
  ASSERT_TRUE(answer_scripts(driver, {{"result", report_of("ready")}}).contains("ok"));
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
  // The main window opens hidden and shows itself; the watchdog probes only while it shows.
  ASSERT_TRUE(main_window_shows(driver));
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());

  // Healthy: probed every cycle, never reloaded.
  Seen healthy = follow(driver, 2s);
  EXPECT_GE(healthy.probes, 4);
  EXPECT_EQ(healthy.reloads, 0);
  EXPECT_FALSE(healthy.dialog);

  // The page stops answering: one reload, then the dialog.
  ASSERT_TRUE(answer_scripts(driver, {{"hold", true}}).contains("ok"));
  Seen hung = follow(driver, 15s);
  EXPECT_EQ(hung.reloads, 1);
  ASSERT_TRUE(hung.dialog);
  EXPECT_EQ(hung.dialog->at("title"), "Brevaro needs to reload");
  EXPECT_EQ(hung.dialog->at("options"), json::parse(R"({"kind":"warning","buttons":["Reload","Quit"]})"));
  // The reloaded page learns that it was reloaded, once.
  EXPECT_EQ(ok_of(invoke(driver, "main", "take_webview_recovery_report")).at("ok"), json::value(true));
  EXPECT_EQ(ok_of(invoke(driver, "main", "take_webview_recovery_report")).at("ok"), json::value(false));

  // Reload: the page is reloaded at once and the watchdog starts over; still hung, it asks again
  // before any further automatic reload is due.
  ASSERT_TRUE(
      ok_of(driver.request(json::object{
                {"op", "answer_dialog"}, {"dialog", hung.dialog->at("dialog")}, {"answer", "Reload"}}))
          .at("ok")
          .as_bool());
  Seen again = follow(driver, 15s);
  EXPECT_EQ(again.reloads, 1);
  ASSERT_TRUE(again.dialog);
  EXPECT_EQ(again.dialog->at("title"), "Brevaro needs to reload");

  // Quit (the dialog closed): the program quits on the window's behalf.
  (void)driver.request(
      json::object{{"op", "answer_dialog"}, {"dialog", again.dialog->at("dialog")}, {"answer", nullptr}});
  const auto ended = program.wait(30s);
  ASSERT_TRUE(ended.has_value()) << rig.errors();
  EXPECT_EQ(ended, std::optional<int>(0)) << rig.errors();
  const std::string log_text = log_text_with(rig.dir, "webview-recovery: reloading unresponsive workbench");
  EXPECT_NE(log_text.find("webview-recovery: reloading unresponsive workbench; sidecar remains running"),
            std::string::npos);
  EXPECT_NE(log_text.find("webview-recovery: still blank after reload; asking the user"), std::string::npos);
}

}  // namespace

// A development session where nobody scripts the workbench page: no page answers the probe, so the
// watchdog judges nothing and never reloads or asks.
TEST(WatchdogEndToEnd, AWorkbenchNobodyPlaysIsLeftAlone) {
  SignInRig rig;
  rig.vars["LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED"] = "20";
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in);
  ASSERT_TRUE(main_window_shows(driver));
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());

  // A minute and more of the watchdog's time: probed, never reloaded, never asked.
  Seen seen = follow(driver, 4s);
  EXPECT_GE(seen.probes, 4);
  EXPECT_EQ(seen.reloads, 0);
  EXPECT_FALSE(seen.dialog);
  const std::string log_text = log_text_with(rig.dir, "webview-recovery: not ready");
  EXPECT_EQ(log_text.find("webview-recovery: not ready"), std::string::npos);
  EXPECT_TRUE(program.running());
}
