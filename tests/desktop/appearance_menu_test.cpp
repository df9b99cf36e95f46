// The appearance requests this platform answers with fixed statuses (dock icon, sidebar material)
// and the computer menu state, through the IPC layer from windows of each kind.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "computer/main_app_guard.hpp"
#include "desktop/appearance_commands.hpp"
#include "desktop/menu_bar_state.hpp"
#include "support/ipc_app.hpp"

namespace {

namespace json = boost::json;
using ipctest::Answer;
using ipctest::err;
using ipctest::ok;

appearance::MainAppGuard main_app() {
  return [](const framework::Webview& w) { return computer::policy::require_main_app(w); };
}

// The account binding the menu commands read, settable by the test.
struct Binding {
  std::mutex mutex;
  std::expected<std::optional<std::string>, std::string> value = std::optional<std::string>("acct:1");
  menu_bar::BindingRead read() {
    return [this] {
      std::lock_guard lock(mutex);
      return value;
    };
  }
  void set(std::expected<std::optional<std::string>, std::string> v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

struct Rig {
  explicit Rig(Binding* binding = nullptr) : app(table(binding)) {
    app.handle.manage_with<menu_bar::ComputerMenuState>();
  }
  static ipc::CommandTable table(Binding* binding) {
    ipc::CommandTable t;
    appearance::install_appearance_commands(t, main_app());
    menu_bar::install_menu_commands(t, main_app(), binding ? binding->read() : menu_bar::BindingRead{});
    return t;
  }
  void window(std::string label, std::string url) {
    ASSERT_TRUE(app.handle.create_window(label, framework::WebviewUrl::external(std::move(url))).has_value());
  }
  ipctest::TestApp app;
};

const json::value kDockStatus =
    json::parse(R"({"supported":false,"selected":"default","options":[],"error":null})");

TEST(DockIcon, AnswersTheFixedStatusToTheMainWindowOnly) {
  Rig rig;
  rig.window("main-1", "http://app.localhost/");
  rig.window("loading", "http://app.localhost/loading.html");
  rig.window("outside", "https://example.com/");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(rig.app.call("dock_icon_status"), ok(kDockStatus));
  EXPECT_EQ(rig.app.call("dock_icon_update", json::object{{"choice", "graphite"}}),
            err("Dock icons are available only on macOS"));
  EXPECT_EQ(rig.app.call("dock_icon_status"), ok(kDockStatus));

  // The choice is decoded before any check: a wrong one is the IPC layer's refusal, from any window.
  for (const auto& args : {json::object{{"choice", "blue"}}, json::object{}}) {
    Answer a = rig.app.call("dock_icon_update", args, "outside");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(std::string(a.value.as_string()).find("Dock icons"), std::string::npos) << a;
  }
  for (std::string_view caller : {"main-1", "loading", "outside"}) {
    SCOPED_TRACE(caller);
    const Answer refused = err("Dock icons can be managed only from the main Brevaro window");
    EXPECT_EQ(rig.app.call("dock_icon_status", json::object{}, caller), refused);
    EXPECT_EQ(rig.app.call("dock_icon_update", json::object{{"choice", "indigo"}}, caller), refused);
  }
  // The main window after it navigated away from the application's origin.
  ASSERT_TRUE(
      rig.app.handle.get_webview("main")->navigate(framework::WebviewUrl::external("https://example.com/")));
  EXPECT_EQ(rig.app.call("dock_icon_status"),
            err("Dock icons can be managed only from the main Brevaro window"));
}

TEST(SidebarMaterial, ConversationWindowsGetTheFixedStatusAndUpdatesChangeNothing) {
  Rig rig;
  rig.window("main-7", "http://app.localhost/");
  EXPECT_EQ(
      rig.app.call("sidebar_material_status"),
      ok(json::parse(R"({"supported":false,"requested":false,"active":false,"reduceTransparency":false,)"
                     R"("mode":"light","error":null})")));
  EXPECT_EQ(
      rig.app.call("sidebar_material_update", json::object{{"enabled", true}, {"mode", "dark"}}, "main-7"),
      ok(json::parse(R"({"supported":false,"requested":true,"active":false,"reduceTransparency":false,)"
                     R"("mode":"dark","error":"Native sidebar material requires macOS"})")));
  EXPECT_EQ(
      rig.app.call("sidebar_material_update", json::object{{"enabled", false}, {"mode", "dark"}}),
      ok(json::parse(R"({"supported":false,"requested":false,"active":false,"reduceTransparency":false,)"
                     R"("mode":"dark","error":"Native sidebar material requires macOS"})")));
  EXPECT_EQ(rig.app.call("sidebar_material_status", json::object{}, "main-7").value.at("mode"), "light");
  for (const auto& args :
       {json::object{{"enabled", true}, {"mode", "auto"}}, json::object{{"enabled", true}, {"mode", "Light"}},
        json::object{{"mode", "dark"}}}) {
    Answer a = rig.app.call("sidebar_material_update", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(std::string(a.value.as_string()).find("Sidebar material"), std::string::npos) << a;
  }
}

TEST(SidebarMaterial, TheWindowCheckTakesOnlyConversationLabelsOnTheAppOrigin) {
  struct Row {
    std::string label;
    bool passes;
  };
  const std::vector<Row> labels = {
      {"main", true},
      {"main-1", true},
      {"main-4294967295", true},
      {"main-chat-ses_" + std::string(26, 'a'), true},
      {"main-chat-ses_0123456789ABCDEFGHIJabcdef", true},
      {"Main", false},
      {"main-", false},
      {"main-0", false},
      {"main-01", false},
      {"main-4294967296", false},
      {"main-99999999999", false},
      {"main-1a", false},
      {"main-chat-ses_" + std::string(25, 'a'), false},
      {"main-chat-ses_" + std::string(25, 'a') + "-", false},
      {"main-chat-ses_" + std::string(25, 'a') + "_", false},
      {"loading", false},
  };
  for (const auto& row : labels) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(material::is_conversation_label(row.label), row.passes);
  }

  Rig rig;
  rig.window("main-2", "http://app.localhost:8080/");
  rig.window("main-3", "http://user@app.localhost/");
  rig.window("main-4", "https://example.com/");
  rig.window("main-5", "app://localhost/index.html");
  rig.window("other", "http://app.localhost/");
  ASSERT_TRUE(rig.app.handle.get_window("other")->add_child_webview("main-6", framework::WebviewUrl::app("/"),
                                                                    {0, 0}, {10, 10}));
  const Answer refused = err("Sidebar material is available only in Brevaro conversation windows");
  for (std::string_view caller : {"main-2", "main-3", "main-4", "other", "main-6"}) {
    SCOPED_TRACE(caller);
    EXPECT_EQ(rig.app.call("sidebar_material_status", json::object{}, caller), refused);
  }
  EXPECT_TRUE(rig.app.call("sidebar_material_status", json::object{}, "main-5").ok);
}

json::object task(std::string id, std::string title, std::string state = "running") {
  return {{"id", std::move(id)}, {"title", std::move(title)}, {"state", std::move(state)}};
}
json::object menu(json::array tasks, std::string language = "en") {
  return {{"input", json::object{{"language", std::move(language)}, {"tasks", std::move(tasks)}}}};
}

TEST(ComputerMenu, ValidatesTasksInOrderAndStoresCleanedTitles) {
  struct Row {
    std::string what;
    json::array tasks;
    std::optional<std::string> error;
  };
  json::array nine, eight;
  for (int i = 0; i < 9; ++i)
    (i < 8 ? eight : nine).push_back(task("t" + std::to_string(i), "Task"));
  nine.insert(nine.begin(), eight.begin(), eight.end());
  const std::vector<Row> rows = {
      {"eight", eight, std::nullopt},
      {"nine", nine, "Show no more than eight recent tasks"},
      {"id of 160", {task(std::string(160, 'a'), "x")}, std::nullopt},
      {"id of 161", {task(std::string(161, 'a'), "x")}, "The menu contains an invalid or duplicate task"},
      {"empty id", {task("", "x")}, "The menu contains an invalid or duplicate task"},
      {"full stop", {task("a.b", "x")}, "The menu contains an invalid or duplicate task"},
      {"repeat", {task("a", "x"), task("a", "y")}, "The menu contains an invalid or duplicate task"},
      {"case differs", {task("a", "x"), task("A", "y")}, std::nullopt},
      {"each task checked whole, in order", {task("a", " "), task("a", "y")}, "A menu task needs a title"},
      {"controls only", {task("a", "\x01\x1f\u202e\u2066\u0085")}, "A menu task needs a title"},
      {"spaces only", {task("a", " \u3000 ")}, "A menu task needs a title"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    menu_bar::ComputerMenuUpdate input;
    input.language = "en";
    for (const auto& t : row.tasks)
      input.tasks.push_back({std::string(t.at("id").as_string()), std::string(t.at("title").as_string()),
                             menu_bar::ComputerMenuTaskState::Running});
    auto r = menu_bar::validated(std::move(input));
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), row.error);
  }
  EXPECT_EQ(menu_bar::clean_title(std::string(100, 'x')), std::string(80, 'x'));
  EXPECT_EQ(menu_bar::clean_title(" a "), "a");
  EXPECT_EQ(menu_bar::clean_title("\u202eévil\u2069 name\x07"), "évil name");
  // Removed characters do not count towards the 80; the cut comes before the trim.
  EXPECT_EQ(menu_bar::clean_title(std::string(10, '\x01') + std::string(79, 'y') + " z"),
            std::string(79, 'y'));
  for (auto [given, stored] : {std::pair{"zht", "zht"}, std::pair{"zh", "zh"}, std::pair{"ZH", "en"},
                               std::pair{"fr", "en"}, std::pair{"", "en"}}) {
    menu_bar::ComputerMenuUpdate input;
    input.language = given;
    EXPECT_EQ(menu_bar::validated(input)->language, stored) << given;
  }
}

TEST(ComputerMenu, KeepsOneAccountsStateAndAnswersOnlyTheMainWindow) {
  Binding binding;
  Rig rig(&binding);
  rig.window("main-1", "http://app.localhost/");
  auto& state = rig.app.handle.state<menu_bar::ComputerMenuState>();

  EXPECT_EQ(rig.app.call("computer_menu_update", menu({task("a", "  Draft  ", "unread")}, "zh")),
            ok(nullptr));
  {
    auto held = state.fields.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->language, "zh");
    ASSERT_EQ((*held)->tasks.size(), 1u);
    EXPECT_EQ((*held)->tasks[0].title, "Draft");
    EXPECT_FALSE((*held)->fresh);
    EXPECT_TRUE((*held)->updated_at);
    // Nothing raises an action on this platform; one put here stands in for a native menu.
    (*held)->pending =
        menu_bar::ComputerMenuAction{.id = "act-1", .action = menu_bar::ComputerMenuDestination::HistoryApp};
  }
  EXPECT_EQ(rig.app.call("computer_menu_pending"),
            ok(json::parse(R"([{"id":"act-1","action":"history-app","bundleId":null,"taskId":null}])")));
  EXPECT_EQ(rig.app.call("computer_menu_ack", json::object{{"id", "act-2"}}), ok(nullptr));
  EXPECT_EQ(rig.app.call("computer_menu_pending").value.as_array().size(), 1u);
  EXPECT_EQ(rig.app.call("computer_menu_ack", json::object{{"id", "act-1"}}), ok(nullptr));
  EXPECT_EQ(rig.app.call("computer_menu_pending"), ok(json::array{}));

  // A refused update leaves everything as it was.
  EXPECT_EQ(rig.app.call("computer_menu_update", menu({task("a", "x"), task("a", "y")})),
            err("The menu contains an invalid or duplicate task"));
  EXPECT_EQ(state.fields.lock().value()->tasks.size(), 1u);
  // Unknown keys are the decoder's refusal; "fresh" may be left out.
  Answer unknown = rig.app.call(
      "computer_menu_update",
      json::object{{"input", json::object{{"language", "en"}, {"tasks", json::array{}}, {"x", 1}}}});
  EXPECT_FALSE(unknown.ok);

  // Another account: the next read drops the tasks and the action of the previous one.
  state.fields.lock().value()->pending = menu_bar::ComputerMenuAction{.id = "act-3"};
  binding.set(std::optional<std::string>("acct:2"));
  EXPECT_EQ(rig.app.call("computer_menu_pending"), ok(json::array{}));
  EXPECT_TRUE(state.fields.lock().value()->tasks.empty());
  EXPECT_EQ(state.fields.lock().value()->language, "zh");
  // An unreadable account stores nothing.
  binding.set(std::unexpected(std::string("The account store is unavailable")));
  EXPECT_EQ(rig.app.call("computer_menu_update", menu({task("b", "y")})),
            err("The account store is unavailable"));
  EXPECT_TRUE(state.fields.lock().value()->tasks.empty());

  for (std::string_view caller : {"main-1"}) {
    EXPECT_EQ(rig.app.call("computer_menu_pending", json::object{}, caller),
              err("Computer access is available only from the main Brevaro app"));
    EXPECT_EQ(rig.app.call("computer_menu_ack", json::object{{"id", "x"}}, caller),
              err("Computer access is available only from the main Brevaro app"));
  }
  state.fields.lock_ignoring_poison().poison();
  EXPECT_EQ(rig.app.call("computer_menu_pending"), err("Menu state is unavailable"));
}

}  // namespace
