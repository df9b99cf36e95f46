// The history rules: application ids, the preferences that may be saved, whether an application may
// be recorded, the queries that may run, the UUID forms of a cursor, and the page's JSON.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include "computer/action_validation.hpp"
#include "history/history_lifecycle.hpp"
#include "history/history_policy.hpp"

#include "wire/wire.hpp"

namespace {

using namespace computer_history::policy;

TEST(HistoryPolicy, ApplicationIds) {
  const std::string long_id = std::string(98, 'a') + "." + std::string(101, 'b');
  ASSERT_EQ(long_id.size(), 200u);
  for (const std::string& id :
       {std::string("org.example.editor"), std::string("a.b"), std::string("Ab-9_x.Y_2-z"), long_id})
    EXPECT_TRUE(is_valid_app_id(id)) << id;
  for (const std::string& id :
       {std::string("nodot"), std::string(".lead"), std::string("trail."), std::string("dou..ble"),
        std::string("with space.app"), std::string("café.app"), long_id + "b", std::string("")})
    EXPECT_FALSE(is_valid_app_id(id)) << id;
}

TEST(HistoryPolicy, Preferences) {
  const auto prefs = [](bool enabled, std::vector<std::string> apps, std::uint32_t consent,
                        std::uint32_t days) {
    return ComputerHistoryPreferences{.enabled = enabled,
                                      .allowed_apps = std::move(apps),
                                      .consent_revision = consent,
                                      .retention_days = days};
  };
  struct Case {
    std::string name;
    ComputerHistoryPreferences in;
    std::string outcome;
  };
  const std::vector<std::string> apps128(128, "a.app");
  std::vector<std::string> apps129(129, "a.app");
  const std::vector<Case> cases = {
      {"129 entries of one id", prefs(false, apps129, 1, 7), std::string(limits_text)},
      {"128 entries", prefs(false, apps128, 1, 7), "ok"},
      {"0 days", prefs(false, {}, 0, 0), std::string(limits_text)},
      {"91 days", prefs(false, {}, 0, 91), std::string(limits_text)},
      {"1 day", prefs(false, {}, 0, 1), "ok"},
      {"90 days", prefs(false, {}, 0, 90), "ok"},
      {"own id while off", prefs(false, {"own.app"}, 0, 7), std::string(invalid_apps_text)},
      {"own id in other case", prefs(false, {"Own.App"}, 0, 7), "ok"},
      {"invalid id", prefs(false, {"bad"}, 0, 7), std::string(invalid_apps_text)},
      {"on with consent 2", prefs(true, {"a.app"}, 2, 7), std::string(consent_text)},
      {"on without apps", prefs(true, {}, 1, 7), std::string(consent_text)},
      {"off with consent 2", prefs(false, {"a.app"}, 2, 7), "ok"},
      {"on and consented", prefs(true, {"a.app"}, 1, 7), "ok"},
  };
  for (const auto& c : cases) {
    auto r = validate_preferences(c.in, "own.app");
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome) << c.name;
  }
  auto normalised = validate_preferences(prefs(false, {"z.app", "b.app", "z.app"}, 0, 7), "own.app");
  ASSERT_TRUE(normalised);
  EXPECT_EQ(normalised->allowed_apps, (std::vector<std::string>{"b.app", "z.app"}));
}

TEST(HistoryPolicy, ApplicationAllowed) {
  const ComputerHistoryPreferences on{
      .enabled = true, .allowed_apps = {"a.app"}, .consent_revision = 1, .retention_days = 7};
  EXPECT_TRUE(check_app_allowed(on, "own.app", "a.app"));
  EXPECT_EQ(check_app_allowed(on, "own.app", "b.app").error(), not_allowed_text);
  EXPECT_EQ(check_app_allowed(on, "a.app", "a.app").error(), not_allowed_text);
  EXPECT_EQ(check_app_allowed(on, "own.app", "A.app").error(), not_allowed_text);
  auto off = on;
  off.enabled = false;
  EXPECT_EQ(check_app_allowed(off, "own.app", "b.app").error(), paused_text) << "paused before looking";
  auto unconsented = on;
  unconsented.consent_revision = 0;
  EXPECT_EQ(check_app_allowed(unconsented, "own.app", "a.app").error(), paused_text);
}

TEST(HistoryPolicy, Queries) {
  const std::int64_t top = (std::int64_t{1} << 53) - 1;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string greek;
  for (int i = 0; i < 200; ++i)
    greek += "語";
  struct Case {
    std::string name;
    ComputerHistoryQuery q;
    bool valid;
  };
  const auto with = [](auto change) {
    ComputerHistoryQuery q;
    change(q);
    return q;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"512 bytes", with([](auto& q) { q.search = std::string(512, 's'); }), true},
      {"513 bytes", with([](auto& q) { q.search = std::string(513, 's'); }), false},
      {"600 bytes in 200 characters", with([&](auto& q) { q.search = greek; }), false},
      {"NUL", with([](auto& q) { q.search = std::string("a\0b", 3); }), false},
      {"empty bundle id", with([](auto& q) { q.bundle_id = ""; }), false},
      {"limit 0", with([](auto& q) { q.limit = 0; }), false},
      {"limit 101", with([](auto& q) { q.limit = 101; }), false},
      {"limit 100", with([](auto& q) { q.limit = 100; }), true},
      {"since = until", with([](auto& q) { q.since = q.until = 5; }), true},
      {"since after until", with([](auto& q) { q.since = 6, q.until = 5; }), false},
      {"since 2^53-1", with([&](auto& q) { q.since = top; }), true},
      {"since 2^53", with([&](auto& q) { q.since = top + 1; }), false},
      {"until -1", with([](auto& q) { q.until = -1; }), false},
      {"cursor", with([&](auto& q) {
         q.cursor = ComputerHistoryCursor{top, uuid};
       }),
       true},
      {"cursor at 2^53", with([&](auto& q) {
         q.cursor = ComputerHistoryCursor{top + 1, uuid};
       }),
       false},
      {"cursor not a uuid", with([](auto& q) {
         q.cursor = ComputerHistoryCursor{1, "record-7"};
       }),
       false},
  };
  for (const auto& c : cases) {
    auto r = validate_query(c.q);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r)
      EXPECT_EQ(r.error(), invalid_query_text) << c.name;
  }
}

TEST(HistoryPolicy, UuidForms) {
  // The history cursor and computer use's action check read UUIDs alike: what one takes the other
  // takes, and what one refuses the other refuses.
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::pair<std::string, bool>> forms = {
      {canonical, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0F8FAD5B-d9cb-469f-a165-70867728950e", true},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
      {"urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", false},
  };
  for (const auto& [form, valid] : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(canonical_uuid(form), valid ? std::optional(canonical) : std::nullopt);
    const computer::ComputerAction perform{
        computer::action::Perform{.snapshot_id = form, .action = "AXPress"}};
    EXPECT_EQ(computer::validate_action(perform).has_value(), valid);
    ComputerHistoryQuery query{.cursor = ComputerHistoryCursor{.captured_at = 1, .id = form}};
    EXPECT_EQ(validate_query(query).has_value(), valid);
  }
}

TEST(HistoryPolicy, WireForms) {
  ComputerHistoryPage last;
  EXPECT_EQ(wire::to_json(last), R"({"records":[],"cursor":null})");
  auto q = wire::from_value<ComputerHistoryQuery>(
      boost::json::parse(R"({"bundleId":null,"cursor":null,"limit":null})"));
  ASSERT_TRUE(q);
  EXPECT_TRUE(validate_query(*q));
  EXPECT_FALSE(wire::from_value<ComputerHistoryQuery>(boost::json::parse(R"({"search":null})")));
  EXPECT_FALSE(wire::from_value<ComputerHistoryQuery>(boost::json::parse(R"({"other":1})")));
  computer_history::ComputerHistoryStatus status{
      .supported = true, .accessibility = true, .preferences = default_preferences(), .consent_revision = 1};
  EXPECT_EQ(computer_history::encode_status(status),
            R"({"supported":true,"accessibility":true,"collecting":false,"preferences":{"enabled":false,)"
            R"("allowedApps":[],"consentRevision":0,"retentionDays":7},"consentRevision":1,"recordCount":0,)"
            R"("lastRecordedAt":null,"error":null})");
}

}  // namespace
