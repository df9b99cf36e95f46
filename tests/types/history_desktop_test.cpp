// Computer history records, desktop integration values and the MCP sandbox policy.

#include <gtest/gtest.h>

#include "desktop/appearance.hpp"
#include "desktop/file_openers.hpp"
#include "desktop/material.hpp"
#include "desktop/mcp_app.hpp"
#include "desktop/menu_bar.hpp"
#include "history/computer_history_policy.hpp"
#include "types/cases.hpp"

namespace {

using namespace types_test;

TEST(ComputerHistory, PreferencesFileAndArgument) {
  using computer_history::policy::ComputerHistoryPreferences;
  check_cases<ComputerHistoryPreferences>({
      {R"({"enabled":true,"allowedApps":["a"],"consentRevision":1,"retentionDays":30})",
       R"(ok {"enabled":true,"allowedApps":["a"],"consentRevision":1,"retentionDays":30})"},
      {R"({"enabled":true,"allowedApps":[],"consentRevision":1})", "missing field `retentionDays`"},
      {R"({"enabled":true,"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":7})",
       R"(ok {"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":7})",
       "duplicate field `enabled`"},
      {R"([false,[],0])", "invalid length 3, expected struct ComputerHistoryPreferences with 4 elements"},
      {R"([false,[],0,1,2])", "invalid length 5, expected fewer elements in array"},
      {R"({"enabled":true,"allowedApps":[],"consentRevision":1,"retentionDays":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
  });
  EXPECT_EQ(computer_history::policy::preferences_file_text({true, {"a", "b"}, 4294967295u, 30}),
            R"({"enabled":true,"allowedApps":["a","b"],"consentRevision":4294967295,"retentionDays":30})");
  // The file may end in white space, nothing else.
  EXPECT_EQ(text<ComputerHistoryPreferences>(
                "{\"enabled\":false,\"allowedApps\":[],\"consentRevision\":0,\"retentionDays\":1}\n \t"),
            R"(ok {"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":1})");
}

TEST(ComputerHistory, QueryAndPage) {
  using namespace computer_history::policy;
  const std::string empty =
      R"(ok {"search":"","bundleId":null,"since":null,"until":null,"cursor":null,"limit":null})";
  check_values<ComputerHistoryQuery>({
      {R"({})", empty},
      {R"({"search":null})", "invalid type: null, expected a string"},
      {R"({"search":""})", empty},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":null})", empty},
      {R"({"since":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"since":-5,"until":9223372036854775807})",
       R"(ok {"search":"","bundleId":null,"since":-5,"until":9223372036854775807,"cursor":null,"limit":null})"},
      {R"({"until":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"cursor":{"capturedAt":1,"id":"a","extra":1}})",
       "unknown field `extra`, expected `capturedAt` or `id`"},
      {R"({"cursor":["a"]})", "invalid type: string \"a\", expected i64"},
      {R"({"cursor":[1]})", "invalid length 1, expected struct ComputerHistoryCursor with 2 elements"},
      {R"({"cursor":[1,"a"],"limit":10})",
       R"(ok {"search":"","bundleId":null,"since":null,"until":null,"cursor":{"capturedAt":1,"id":"a"},"limit":10})"},
      {R"([])", "invalid length 0, expected struct ComputerHistoryQuery with 6 elements"},
      {R"(["x"])", "invalid length 1, expected struct ComputerHistoryQuery with 6 elements"},
      {R"(["x",null,null,null,null,null])",
       R"(ok {"search":"x","bundleId":null,"since":null,"until":null,"cursor":null,"limit":null})"},
      {R"(["x",null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
      {R"({"query":"x"})",
       "unknown field `query`, expected one of `search`, `bundleId`, `since`, `until`, `cursor`, `limit`"},
  });
  EXPECT_EQ(effective_limit(ComputerHistoryQuery{}), 50u);
  EXPECT_EQ(effective_limit(ComputerHistoryQuery{.limit = 0}), 0u);

  EXPECT_EQ(wire::to_json(ComputerHistoryPage{}), R"({"records":[],"cursor":null})");
  ComputerHistoryPage page{.records = {{"6f1c2a4e-0000-4000-8000-000000000000", -1, "b", "App", "t", true}},
                           .cursor = ComputerHistoryCursor{-1, "6f1c2a4e-0000-4000-8000-000000000000"}};
  EXPECT_EQ(
      wire::to_json(page),
      R"({"records":[{"id":"6f1c2a4e-0000-4000-8000-000000000000","capturedAt":-1,"bundleId":"b","application":"App","text":"t","truncated":true}],"cursor":{"capturedAt":-1,"id":"6f1c2a4e-0000-4000-8000-000000000000"}})");
}

TEST(DesktopIntegration, DockIconMaterialOpeners) {
  using namespace appearance;
  DockIconStatus status{.selected = DockIconChoice::Indigo};
  EXPECT_EQ(wire::to_json(status), R"({"supported":false,"selected":"indigo","options":[],"error":null})");
  status.options = {{DockIconChoice::Default, "Default", "d.png"},
                    {DockIconChoice::Graphite, "Graphite", "g.png"}};
  EXPECT_EQ(
      wire::to_json(status),
      R"({"supported":false,"selected":"indigo","options":[{"id":"default","name":"Default","image":"d.png"},{"id":"graphite","name":"Graphite","image":"g.png"}],"error":null})");

  struct Row {
    std::string_view file, result;
  };
  const Row rows[] = {
      {R"({"choice":"indigo"})", R"("indigo")"},
      {R"({"choice":"indigo"} )", R"("indigo")"},
      {R"(["graphite"])", R"("graphite")"},
      {R"({"choice":{"default":null}})", R"("default")"},
      {R"({"choice":"indigo","extra":1})", "unknown field `extra`, expected `choice` at line 1 column 27"},
      {R"({"choice":"indigo","choice":"default"})", "duplicate field `choice` at line 1 column 28"},
      {R"({})", "missing field `choice` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct Saved with 1 element at line 1 column 2"},
      {R"({"choice":"Indigo"})",
       "unknown variant `Indigo`, expected one of `default`, `graphite`, `indigo` at line 1 column 18"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file));
    auto r = read_saved(row.file);
    EXPECT_EQ(r ? wire::to_json(*r) : r.error().message, row.result);
  }

  check_values<material::MaterialMode>({
      {R"("dark")", R"(ok "dark")"},
      {R"(null)", "invalid type: null, expected string or map"},
  });
  EXPECT_EQ(
      wire::to_json(material::MaterialStatus{.supported = true, .mode = material::MaterialMode::Dark}),
      R"({"supported":true,"requested":false,"active":false,"reduceTransparency":false,"mode":"dark","error":null})");
  EXPECT_EQ(wire::to_json(std::vector<file_openers::OpenerApp>{{"Files", std::nullopt, true}}),
            R"([{"name":"Files","icon":null,"default":true}])");
}

TEST(DesktopIntegration, ComputerMenu) {
  using namespace menu_bar;
  check_values<ComputerMenuUpdate>({
      {R"({"language":"en","tasks":[]})", R"(ok {"language":"en","fresh":false,"tasks":[]})"},
      {R"({"language":"en","fresh":null,"tasks":[]})", "invalid type: null, expected a boolean"},
      {R"({"language":"en","tasks":[{"id":"t","title":"T","state":"Running"}]})",
       "unknown variant `Running`, expected one of `running`, `unread`, `recent`"},
      {R"({"language":"en","tasks":[{"id":"t","title":"T","state":"running"}]})",
       R"(ok {"language":"en","fresh":false,"tasks":[{"id":"t","title":"T","state":"running"}]})"},
      {R"({"language":"en","tasks":[{"id":"t","title":"T","state":"unread","label":"x"}]})",
       "unknown field `label`, expected one of `id`, `title`, `state`"},
      {R"({"language":"en","tasks":[],"items":[]})",
       "unknown field `items`, expected one of `language`, `fresh`, `tasks`"},
      {R"(["en"])", "invalid length 1, expected struct ComputerMenuUpdate with 3 elements"},
      {R"(["en",true])", "invalid length 2, expected struct ComputerMenuUpdate with 3 elements"},
      {R"(["en",true,[["t","T","recent"]]])",
       R"(ok {"language":"en","fresh":true,"tasks":[{"id":"t","title":"T","state":"recent"}]})"},
      {R"(["en",true,[["t","T"]]])", "invalid length 2, expected struct ComputerMenuTask with 3 elements"},
  });
  EXPECT_EQ(wire::to_json(std::vector<ComputerMenuAction>{}), "[]");
  std::string all;
  for (auto d : {ComputerMenuDestination::Open, ComputerMenuDestination::ComputerSettings,
                 ComputerMenuDestination::HistorySettings, ComputerMenuDestination::HistoryApp,
                 ComputerMenuDestination::HistoryClear, ComputerMenuDestination::Task})
    all += wire::to_json(d);
  EXPECT_EQ(all, R"("open""computer-settings""history-settings""history-app""history-clear""task")");
  EXPECT_EQ(wire::to_json(ComputerMenuAction{.id = "a1", .action = ComputerMenuDestination::HistorySettings}),
            R"({"id":"a1","action":"history-settings","bundleId":null,"taskId":null})");
}

TEST(McpSandbox, Policy) {
  using mcp_app::Policy;
  const std::string empty =
      R"(ok {"connectDomains":[],"resourceDomains":[],"frameDomains":[],"baseUriDomains":[]})";
  check_values<Policy>({
      {R"({})", empty},
      {R"([])", empty},
      {R"({"connectDomains":["x"],"extra":1})",
       R"(ok {"connectDomains":["x"],"resourceDomains":[],"frameDomains":[],"baseUriDomains":[]})"},
      {R"({"connectDomains":null})", "invalid type: null, expected a sequence"},
      {R"({"connectDomains":[]})", empty},
      {R"({"frameDomains":["x"],"frameDomains":["y"]})",
       R"(ok {"connectDomains":[],"resourceDomains":[],"frameDomains":["y"],"baseUriDomains":[]})"},
      {R"({"resourceDomains":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([["a"],["b"]])",
       R"(ok {"connectDomains":["a"],"resourceDomains":["b"],"frameDomains":[],"baseUriDomains":[]})"},
      {R"([[],[],[],[],[]])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Policy"},
      // Kept verbatim: the sandbox's own check refuses these before they reach a header.
      {R"({"connectDomains":[" https://a.example; script-src *\r\n"]})",
       R"(ok {"connectDomains":[" https://a.example; script-src *\r\n"],"resourceDomains":[],"frameDomains":[],"baseUriDomains":[]})"},
  });
  check_values<std::optional<Policy>>({{"null", "ok null"}});
}

}  // namespace
