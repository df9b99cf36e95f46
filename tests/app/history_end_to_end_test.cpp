// Computer history through the real program and the headless driver: a signed-in student reads the
// status, turns collection on for an application, searches, pauses and clears; the files land in the
// student's private store folder; refused inputs change nothing. Records stay when the preferences
// file is missing or unreadable; one dated more than a minute ahead goes once a saved retention
// prunes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "history/history_store.hpp"
#include "program_rig.hpp"

namespace {

using namespace apptest;

// The store folder under the test's data folder (the student's folder has an encoded name).
fs::path find_store(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory() && it->path().filename() == "computer-history")
      return it->path();
  return {};
}

unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(HistoryEndToEnd, StatusUpdateQueryPauseAndClear) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  const json::object first = invoke(driver, "main", "computer_history_status");
  ASSERT_TRUE(first.contains("ok")) << json::serialize(first);
  EXPECT_EQ(json::serialize(first.at("ok")),
            R"({"supported":true,"accessibility":true,"collecting":false,"preferences":{"enabled":false,)"
            R"("allowedApps":[],"consentRevision":0,"retentionDays":7},"consentRevision":1,"recordCount":0,)"
            R"("lastRecordedAt":null,"error":null})");

  // Refused inputs: nothing is saved and nothing starts.
  const json::object too_long{
      {"enabled", false}, {"allowedApps", json::array{}}, {"consentRevision", 0}, {"retentionDays", 0}};
  EXPECT_EQ(invoke(driver, "main", "computer_history_update", {{"input", too_long}}).at("err"),
            "Choose at most 128 applications and between 1 and 90 retention days");
  const json::object unconsented{{"enabled", true},
                                 {"allowedApps", json::array{"org.example.editor"}},
                                 {"consentRevision", 0},
                                 {"retentionDays", 7}};
  EXPECT_EQ(invoke(driver, "main", "computer_history_update", {{"input", unconsented}}).at("err"),
            "Review history collection and choose at least one application before turning it on");
  const json::value missing = invoke(driver, "main", "computer_history_update").at("err");
  EXPECT_NE(std::string_view(missing.as_string()).find("missing required key input"), std::string_view::npos)
      << json::serialize(missing);

  const json::object on{{"enabled", true},
                        {"allowedApps", json::array{"org.example.viewer", "org.example.editor"}},
                        {"consentRevision", 1},
                        {"retentionDays", 30}};
  const json::object updated = invoke(driver, "main", "computer_history_update", {{"input", on}});
  ASSERT_TRUE(updated.contains("ok")) << json::serialize(updated);
  EXPECT_EQ(updated.at("ok").at("collecting"), true);
  EXPECT_EQ(
      json::serialize(updated.at("ok").at("preferences")),
      R"({"enabled":true,"allowedApps":["org.example.editor","org.example.viewer"],"consentRevision":1,)"
      R"("retentionDays":30})");

  const fs::path store = find_store(rig.dir.path / "data");
  ASSERT_FALSE(store.empty());
  EXPECT_EQ(store.parent_path().filename(), "desktop-capture");
  EXPECT_EQ(mode_bits(store), 0700u);
  EXPECT_EQ(mode_bits(store / "preferences.json"), 0600u);
  EXPECT_EQ(mode_bits(store / "history.sqlite3"), 0600u);

  const json::object page = invoke(driver, "main", "computer_history_query", {{"input", json::object{}}});
  ASSERT_TRUE(page.contains("ok")) << json::serialize(page);
  EXPECT_EQ(json::serialize(page.at("ok")), R"({"records":[],"cursor":null})");
  EXPECT_EQ(invoke(driver, "main", "computer_history_query", {{"input", {{"limit", 0}}}}).at("err"),
            "The history query is invalid; shorten your search or adjust the dates");
  EXPECT_TRUE(
      invoke(driver, "main", "computer_history_query", {{"input", {{"search", nullptr}}}}).contains("err"));

  const json::object paused = invoke(driver, "main", "computer_history_pause");
  ASSERT_TRUE(paused.contains("ok")) << json::serialize(paused);
  EXPECT_EQ(paused.at("ok").at("collecting"), false);
  EXPECT_EQ(paused.at("ok").at("preferences").at("enabled"), false);
  EXPECT_EQ(paused.at("ok").at("preferences").at("retentionDays"), 30);

  const json::object cleared = invoke(driver, "main", "computer_history_clear");
  ASSERT_TRUE(cleared.contains("ok")) << json::serialize(cleared);
  EXPECT_EQ(cleared.at("ok").at("recordCount"), 0);
  EXPECT_EQ(cleared.at("ok").at("preferences").at("allowedApps").as_array().size(), 2u);
  std::ifstream prefs(store / "preferences.json");
  std::stringstream text;
  text << prefs.rdbuf();
  EXPECT_EQ(
      text.str(),
      R"({"enabled":false,"allowedApps":["org.example.editor","org.example.viewer"],"consentRevision":1,)"
      R"("retentionDays":30})");

  // Turned on again and left running: the quit stops the collector and the program ends.
  ASSERT_TRUE(invoke(driver, "main", "computer_history_update", {{"input", on}}).contains("ok"));
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

TEST(HistoryEndToEnd, RecordsStayWithoutPreferencesAndOneDatedAheadGoesWithThem) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  // The student keeps ninety days, with collection off.
  const json::object ninety{
      {"enabled", false}, {"allowedApps", json::array{}}, {"consentRevision", 0}, {"retentionDays", 90}};
  ASSERT_TRUE(invoke(driver, "main", "computer_history_update", {{"input", ninety}}).contains("ok"));
  const fs::path store = find_store(rig.dir.path / "data");
  ASSERT_FALSE(store.empty());
  const fs::path preferences = store / "preferences.json";

  // A month old, a day old, and one taken while the clock ran two days ahead (it has been set back since).
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t day = computer_history_store::day_ms;
  for (const auto& [text, at] : {std::pair{"a month ago", now - 30 * day}, std::pair{"yesterday", now - day},
                                 std::pair{"while the clock was ahead", now + 2 * day}})
    ASSERT_EQ(computer_history_store::append_record(store,
                                                    {.id = base::uuid_v4(),
                                                     .captured_at = at,
                                                     .bundle_id = "org.example.editor",
                                                     .application = "Editor",
                                                     .text = text},
                                                    std::max(now, at), 90, nullptr, nullptr),
              true);
  const auto count = [&](std::string_view command) -> json::value {
    const json::object answer = invoke(driver, "main", command);
    if (!answer.contains("ok"))
      return answer.at("err");
    return answer.at("ok").at("recordCount");
  };

  // The file goes missing: the defaults are shown, but their seven days prune nothing (the record
  // dated ahead stays too), and the pause writes no file.
  fs::remove(preferences);
  EXPECT_EQ(count("computer_history_status"), 3);
  EXPECT_EQ(count("computer_history_pause"), 3);
  EXPECT_FALSE(fs::exists(preferences));
  const json::object page = invoke(driver, "main", "computer_history_query", {{"input", json::object{}}});
  ASSERT_TRUE(page.contains("ok")) << json::serialize(page);
  EXPECT_EQ(page.at("ok").at("records").as_array().size(), 3u);

  // Unreadable: status and pause report the file's error and leave the file as it is.
  std::ofstream(preferences) << "{";
  fs::permissions(preferences, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(count("computer_history_status"), "History preferences are invalid; collection is stopped");
  EXPECT_EQ(count("computer_history_pause"), "History preferences are invalid; collection is stopped");
  std::ifstream in(preferences);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{");

  // The student's choice saved again: every record within it is still there, and the one dated two
  // days ahead is gone (it would stand in the way of the repeat look-up).
  fs::remove(preferences);
  const json::object saved = invoke(driver, "main", "computer_history_update", {{"input", ninety}});
  ASSERT_TRUE(saved.contains("ok")) << json::serialize(saved);
  EXPECT_EQ(saved.at("ok").at("recordCount"), 2);
  const json::object kept = invoke(driver, "main", "computer_history_query", {{"input", json::object{}}});
  ASSERT_TRUE(kept.contains("ok")) << json::serialize(kept);
  std::vector<std::string> texts;
  for (const auto& r : kept.at("ok").at("records").as_array())
    texts.emplace_back(r.at("text").as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"yesterday", "a month ago"}));
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

}  // namespace
