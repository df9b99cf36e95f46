// Computer use on a real X11 desktop through the real program and the driver: the program started on
// a private display with a window manager and the accessibility bus, with no stand-in desktop, lists
// the GTK fixture application, takes its appshots through the capture helper beside the executable,
// and the history collector records the fixture's text.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "fixtures/gtk_labels/labels_app.hpp"
#include "program_rig.hpp"
#include "support/display.hpp"

namespace x11_capture_end_to_end {

using namespace apptest;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<std::uint8_t> png_of(const json::value& data_url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  const std::string_view text = data_url.is_string() ? std::string_view(data_url.as_string()) : "";
  EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
  auto bytes = base::base64_decode(text.substr(std::min(text.size(), prefix.size())));
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

TEST(X11CaptureEndToEnd, ApplicationsAppshotsAndAHistoryRecordOfARealWindow) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .accessibility = true, .window_manager = true);
  auto app = labelstest::start_labels({"--title", "Lyceo Program Labels"});
  ASSERT_TRUE(app) << app.error();
  // In front, as a student's window would be when they ask for its appshot.
  auto raised = displaytest::run_tool({"xdotool", "windowactivate", "--sync", std::to_string(app->window)});
  ASSERT_TRUE(raised && raised->exit_code == 0) << (raised ? raised->err : raised.error());

  SignInRig rig;
  overlay(rig.vars, display.environment());
  // The collector's 15 s period in a third of a second.
  rig.vars["LYCEO_DEV_HISTORY_COLLECTION_SPEED"] = "50";
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  // The desktop is in use once it has answered, however long the loaded machine made it wait.
  ASSERT_EQ(desktop_session_once(driver, "active"), "active");
  // The fixture is listed under its executable's name, in front.
  json::value list;
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    list = ok(driver, "main", "computer_applications");
    for (const auto& entry : list.as_array())
      if (entry.at("name") == "gtk_labels")
        id = std::string(entry.at("bundleId").as_string());
    if (id.empty())
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(id.empty()) << json::serialize(list);
  EXPECT_TRUE(id.starts_with("windows.")) << id;

  ASSERT_TRUE(
      ok(driver, "main", "computer_update_preferences",
         {{"input", {{"appshotsEnabled", true}, {"allowedApps", json::array{id}}, {"consentRevision", 1}}}})
          .is_object());

  // The appshot with text: the window's own size, a picture with content, the labels. The
  // application fills in its accessible tree after its window shows (seconds later on a busy
  // machine), and the helper's walk has 1.5 s, which a loaded machine may use up and then say the
  // text is cut: the labels are asked of an appshot taken once the tree holds its first label, by a
  // walk that had time enough to read it whole.
  const auto whole = [](const json::value& v) {
    return v.is_object() && v.at("text").is_string() && !v.at("truncated").as_bool() &&
           contains(v.at("text").as_string(), "Alpha label");
  };
  json::value shot;
  for (const auto end = std::chrono::steady_clock::now() + 60s;;) {
    shot = ok(driver, "main", "computer_snapshot", {{"input", {{"bundleId", id}, {"includeText", true}}}});
    if (whole(shot) || !shot.is_object() || std::chrono::steady_clock::now() >= end)
      break;
  }
  ASSERT_TRUE(shot.is_object()) << json::serialize(shot);
  EXPECT_FALSE(shot.at("truncated").as_bool()) << json::serialize(shot.at("text"));
  const auto& bounds = shot.at("bounds").as_object();
  EXPECT_EQ(shot.at("width").to_number<double>(), bounds.at("width").to_number<double>());
  EXPECT_EQ(shot.at("height").to_number<double>(), bounds.at("height").to_number<double>());
  const auto png = png_of(shot.at("image"));
  auto facts = displaytest::inspect_png(png);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->width, shot.at("width").to_number<std::uint32_t>());
  EXPECT_TRUE(displaytest::NotBlank(png));
  ASSERT_TRUE(shot.at("text").is_string()) << json::serialize(shot);
  const std::string text(shot.at("text").as_string());
  for (auto label : {"Lyceo Program Labels", "Alpha label", "Beta label", "Gamma button"})
    EXPECT_TRUE(contains(text, label)) << label << " in " << text;
  EXPECT_FALSE(contains(text, "hidden-password-text")) << text;
  EXPECT_EQ(shot.at("textError"), nullptr);
  EXPECT_EQ(shot.at("application").at("bundleId"), json::value(id));

  // Asked to bring the application forward while it already is: no ticket needed, the picture alone.
  const json::value front =
      ok(driver, "main", "computer_snapshot", {{"input", {{"bundleId", id}, {"activate", true}}}});
  ASSERT_TRUE(front.is_object()) << json::serialize(front);
  EXPECT_EQ(front.at("text"), nullptr);
  EXPECT_EQ(front.at("width"), shot.at("width"));

  // History for the fixture: the collector records the foreground window's text.
  const json::object on{
      {"enabled", true}, {"allowedApps", json::array{id}}, {"consentRevision", 1}, {"retentionDays", 7}};
  const json::object updated = invoke(driver, "main", "computer_history_update", {{"input", on}});
  ASSERT_TRUE(updated.contains("ok")) << json::serialize(updated);
  // A record of a walk that ran out of time says it is cut; the collector records the window again,
  // with its text whole, once a walk has time enough (a new text is no repeat).
  json::value records;
  for (int i = 0; i < 600; ++i) {
    const json::object page = invoke(driver, "main", "computer_history_query", {{"input", json::object{}}});
    ASSERT_TRUE(page.contains("ok")) << json::serialize(page);
    records = page.at("ok").at("records");
    if (!records.as_array().empty() && !records.as_array()[0].at("truncated").as_bool())
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(records.as_array().empty()) << json::serialize(ok(driver, "main", "computer_history_status"));
  EXPECT_FALSE(records.as_array()[0].at("truncated").as_bool()) << json::serialize(records);
  const auto& record = records.as_array()[0].as_object();
  EXPECT_EQ(record.at("bundleId"), json::value(id));
  const std::string recorded(record.at("text").as_string());
  EXPECT_TRUE(contains(recorded, "Alpha label")) << recorded;
  EXPECT_TRUE(contains(recorded, "Lyceo Program Labels")) << recorded;
  EXPECT_FALSE(contains(recorded, "hidden-password-text")) << recorded;

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

}  // namespace x11_capture_end_to_end
