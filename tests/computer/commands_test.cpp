// The computer commands through the IPC layer: the main-window guard's origins and windows, argument
// decoding before the guard, the status, the permission and live-sharing refusals, the order of the
// checks of an action, observation and cancel, and the limits of control actions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "computer/action_validation.hpp"
#include "computer/computer_commands.hpp"
#include "computer/control_state.hpp"
#include "computer/main_app_guard.hpp"
#include "computer/preview.hpp"
#include "ipc/command_table.hpp"
#include "os/desktop.hpp"
#include "startup/app_runtime.hpp"
#include "support/ipc_app.hpp"

namespace {

namespace json = boost::json;
namespace ctl = computer::control;
using ipctest::Answer;
using ipctest::err;
using ipctest::ok;

ipc::CommandTable computer_table() {
  ipc::CommandTable table;
  computer::install_computer_commands(table);
  return table;
}

class Commands : public ::testing::Test {
 protected:
  Commands() {
    ctl::testing::reset();
    computer::capture::testing::reset_live_scope();
    app.handle.manage(startup::AppRuntime{&app.rt});
  }
  ~Commands() override {
    // Tasks the commands started (the confirmations) end before the application goes.
    app.rt.shutdown();
    ctl::testing::reset();
    computer::capture::testing::reset_live_scope();
  }
  std::shared_ptr<os::desktop::MemoryDesktop> desktop = std::make_shared<os::desktop::MemoryDesktop>();
  os::desktop::ScopedBackend installed{desktop};
  ipctest::TestApp app{computer_table(), testrig::Options{}};
};

const std::string guard_text(computer::policy::main_app_only_text);

TEST_F(Commands, GuardAcceptsOnlyTheMainWindowOnTheAppOrigin) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://app.localhost/index.html", true},
      {"http://app.localhost/settings?tab=computer#apps", true},
      {"app://localhost/index.html", true},
      {"APP://localhost/index.html", true},
      {"HTTP://APP.LOCALHOST/", true},
      {"http://app.localhost:8080/", false},
      {"app://localhost:1234/", false},
      {"https://app.localhost/", false},  // nothing of ours serves it here
      {"http://user@app.localhost/", false},
      {"http://user:pw@app.localhost/", false},
      {"http://:pw@app.localhost/", false},
      {"http://localhost/", false},
      {"app://other/", false},
      {"app://LOCALHOST/", false},
      {"http://127.0.0.1:5173/", false},  // a development server is not the app
      {"https://example.com/", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(framework::Webview(app.handle, "main").navigate(framework::WebviewUrl::external(c.url)))
        << c.url;
    const Answer answer = app.call("computer_live", json::object{{"action", "status"}});
    EXPECT_EQ(answer, err(c.accepted ? computer::capture::live_unsupported_text : guard_text)) << c.url;
  }

  // Other windows on the app origin and a child webview inside the main window are refused.
  ASSERT_TRUE(framework::Webview(app.handle, "main").navigate(framework::WebviewUrl::app("/index.html")));
  for (const auto* label : {"main-2", "workflow-1", "chat-1"})
    ASSERT_TRUE(app.handle.create_window(label, framework::WebviewUrl::app("/index.html")));
  auto main = app.handle.get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(
      main->add_child_webview("bv-browser-panel-1", framework::WebviewUrl::app("/index.html"), {}, {}));
  for (const auto* label : {"main-2", "workflow-1", "chat-1", "bv-browser-panel-1"})
    EXPECT_EQ(app.call("computer_status", json::object{}, label), err(guard_text)) << label;
}

TEST_F(Commands, StatusFollowsTheDesktopSession) {
  const auto expect_status = [&](std::string_view session, bool active) {
    const std::string s = active ? "true" : "false";
    const Answer answer = app.call("computer_status");
    EXPECT_EQ(answer,
              ok(json::parse(R"({"supported":true,"controlSupported":false,"screenRecording":)" + s +
                             R"(,"accessibility":)" + s + R"(,"consentRevision":1,"desktopSession":")" +
                             std::string(session) +
                             R"(","mainAccessibility":null,"mainScreenRecording":null,"helper":null})")))
        << session;
    EXPECT_EQ(app.call("computer_refresh_permissions"), answer);
  };
  expect_status("active", true);
  desktop->set_input_desktop(std::string("Winlogon"));
  expect_status("locked", false);
  desktop->set_connect_state(os::desktop::ConnectState::inactive);
  expect_status("unavailable", false);
}

TEST_F(Commands, DecodingComesBeforeTheGuardAndPermissionsAreRefused) {
  ASSERT_TRUE(app.handle.create_window("main-2", framework::WebviewUrl::app("/index.html")));
  const Answer bad_kind =
      app.call("computer_request_permission", json::object{{"kind", "microphone"}}, "main-2");
  ASSERT_FALSE(bad_kind.ok);
  EXPECT_TRUE(std::string(bad_kind.value.as_string()).starts_with("invalid args `kind` for command"))
      << bad_kind;
  EXPECT_EQ(app.call("computer_request_permission", json::object{{"kind", "accessibility"}}, "main-2"),
            err(guard_text));
  EXPECT_EQ(app.call("computer_request_permission", json::object{{"kind", "screenRecording"}}),
            err(computer::permissions_unsupported_text));
  EXPECT_EQ(app.call("computer_open_permission_settings",
                     json::object{{"kind", json::object{{"accessibility", nullptr}}}}),
            err(computer::permission_settings_unsupported_text));
  const Answer no_paused = app.call("computer_control_update", json::object{}, "main-2");
  EXPECT_NE(json::serialize(no_paused.value).find("missing required key paused"), std::string::npos)
      << no_paused;
}

TEST_F(Commands, LiveSharing) {
  const std::string identity(computer::capture::live_identity_text);
  const std::string choose(computer::capture::live_action_text);
  const std::string macos(computer::capture::live_unsupported_text);
  struct Case {
    json::object args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{{"action", "start"}, {"owner", std::string(16384, 'o')}}, macos},
      {{{"action", "start"}, {"owner", std::string(16385, 'o')}}, identity},
      {{{"action", "start"}, {"owner", ""}}, identity},
      {{{"action", "nope"}, {"owner", std::string("a\0b", 3)}}, identity},  // the owner is checked first
      {{{"action", "stop"},
        {"owner",
         [] {
           std::string s;
           for (int i = 0; i < 8192; ++i)
             s += "\xC3\xA9";
           return s;
         }()}},
       macos},
      {{{"action", "Start"}}, choose},
      {{{"action", ""}}, choose},
      {{{"action", "follow"}, {"bundleId", "a.b"}, {"windowId", 7}}, macos},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app.call("computer_live", c.args), err(c.answer)) << json::serialize(c.args).substr(0, 80);
  EXPECT_EQ(computer::capture::live_scope_revision(), 0u);
  const Answer bad_window = app.call("computer_live", json::object{{"action", "start"}, {"windowId", 1.5}});
  EXPECT_FALSE(bad_window.ok);
  EXPECT_TRUE(std::string(bad_window.value.as_string()).starts_with("invalid args `windowId`")) << bad_window;

  EXPECT_EQ(app.call("computer_live", json::object{{"action", "scope"}, {"owner", "project-1"}}), err(macos));
  EXPECT_EQ(app.call("computer_live", json::object{{"action", "scope"}, {"owner", "project-2"}}), err(macos));
  EXPECT_EQ(computer::capture::live_scope_revision(), 2u);
  EXPECT_EQ(**computer::capture::live_scope_owner().lock(), std::optional<std::string>("project-2"));
  EXPECT_EQ(app.call("computer_live", json::object{{"action", "scope"}}), err(macos));
  EXPECT_EQ(computer::capture::live_scope_revision(), 3u);
  EXPECT_EQ(**computer::capture::live_scope_owner().lock(), std::nullopt);
  computer::capture::testing::poison_live_scope();
  EXPECT_EQ(app.call("computer_live", json::object{{"action", "scope"}, {"owner", "p"}}),
            err(computer::capture::live_scope_busy_text));
  EXPECT_EQ(app.call("computer_live", json::object{{"action", "status"}}), err(macos));
}

TEST_F(Commands, ChecksComeInTheirOrder) {
  const json::object click{{"type", "click"}, {"x", 1}, {"y", 2}, {"right", false}};
  const json::object far_scroll{{"type", "scroll"}, {"x", 1}, {"y", 2}, {"dx", 2001}, {"dy", 0}};
  ASSERT_TRUE(app.handle.create_window("main-2", framework::WebviewUrl::app("/index.html")));
  // The guard before the action's limits; decoding before the guard.
  EXPECT_EQ(app.call("computer_act", json::object{{"bundleId", "a.b"}, {"action", far_scroll}}, "main-2"),
            err(guard_text));
  const Answer undecodable = app.call(
      "computer_act", json::object{{"bundleId", "a.b"}, {"action", {{"type", "click"}, {"x", 1}, {"y", 2}}}},
      "main-2");
  EXPECT_TRUE(std::string(undecodable.value.as_string()).starts_with("invalid args `action`")) << undecodable;
  EXPECT_EQ(app.call("computer_act", json::object{{"bundleId", "a.b"}, {"action", far_scroll}}),
            err(computer::bad_scroll_text));
  const Answer unsafe =
      app.call("computer_act",
               json::object{{"bundleId", "a.b"}, {"action", click}, {"expectedEpoch", 9007199254740992ULL}});
  EXPECT_NE(std::string(unsafe.value.as_string()).find(ctl::epoch_not_safe), std::string::npos) << unsafe;

  // Then the epoch: without a session the settings folder answers the session's code.
  const std::string no_session = "LYCEO_UNAVAILABLE";
  auto session_code = [&](const Answer& a) {
    return !a.ok && (a.value.as_string() == "LYCEO_UNAVAILABLE" || a.value.as_string() == "LYCEO_SIGNED_OUT");
  };
  EXPECT_TRUE(session_code(app.call("computer_act", json::object{{"bundleId", "a.b"}, {"action", click}})));
  EXPECT_TRUE(session_code(
      app.call("computer_inspect", json::object{{"bundleId", "a.b"}, {"expectedEpoch", nullptr}})));
  EXPECT_EQ(
      app.call("computer_act", json::object{{"bundleId", "a.b"}, {"action", click}, {"expectedEpoch", 5}}),
      err(ctl::changed_text));
  // Observation: the length first, then the epoch.
  for (std::uint32_t ms : {0u, 99u, 10001u})
    EXPECT_EQ(app.call("computer_observe", json::object{{"bundleId", "a.b"}, {"timeoutMs", ms}}),
              err(computer::observation_length_text))
        << ms;
  EXPECT_TRUE(
      session_code(app.call("computer_observe", json::object{{"bundleId", "a.b"}, {"timeoutMs", 100}})));
  EXPECT_TRUE(
      session_code(app.call("computer_observe", json::object{{"bundleId", "a.b"}, {"timeoutMs", 10000}})));
  const Answer negative = app.call("computer_observe", json::object{{"bundleId", "a.b"}, {"timeoutMs", -1}});
  EXPECT_TRUE(std::string(negative.value.as_string()).starts_with("invalid args `timeoutMs`")) << negative;

  // Cancel: the current epoch moves on, a stale one changes nothing; both answer null.
  EXPECT_EQ(app.call("computer_control_status"),
            ok(json::parse(R"({"paused":false,"epoch":0,"error":null})")));
  EXPECT_EQ(app.call("computer_cancel", json::object{{"expectedEpoch", 0}}), ok(nullptr));
  EXPECT_EQ(app.call("computer_cancel", json::object{{"expectedEpoch", 0}}), ok(nullptr));
  EXPECT_EQ(app.call("computer_control_status"),
            ok(json::parse(R"({"paused":false,"epoch":1,"error":null})")));
  EXPECT_NE(json::serialize(app.call("computer_cancel", json::object{}).value)
                .find("missing required key expectedEpoch"),
            std::string::npos);
  // A pause holds actions of every epoch, the stale one included; paused comes before the epoch.
  const Answer paused = app.call("computer_control_update", json::object{{"paused", true}});
  ASSERT_TRUE(paused.ok) << paused;
  EXPECT_EQ(paused.value.at("epoch"), 2);
  EXPECT_EQ(
      app.call("computer_act", json::object{{"bundleId", "a.b"}, {"action", click}, {"expectedEpoch", 0}}),
      err(ctl::paused_text));
  EXPECT_EQ(app.call("computer_observe", json::object{{"bundleId", "a.b"}, {"timeoutMs", 50}}),
            err(computer::observation_length_text));
  EXPECT_EQ(app.call("computer_cancel", json::object{{"expectedEpoch", 2}}), ok(nullptr));
  EXPECT_EQ(app.call("computer_control_status").value.at("paused"), true);
  // A resume is refused; reading the access preferences needs a student.
  EXPECT_TRUE(session_code(app.call("computer_control_update", json::object{{"paused", false}})));
  EXPECT_EQ(app.call("computer_control_status").value.at("epoch"), 3);
}

TEST_F(Commands, PreviewsAreCheckedThenRefused) {
  auto item = [](std::string id, json::value image = nullptr) {
    return json::object{
        {"id", id}, {"bundle", "a.b"}, {"title", "T"}, {"image", image}, {"message", nullptr}};
  };
  auto payload = [](json::array windows) {
    return json::object{
        {"payload", {{"visible", true}, {"busy", false}, {"selected", ""}, {"windows", windows}}}};
  };
  EXPECT_EQ(app.call("computer_preview", payload({item("a"), item("a")})),
            err(computer::preview::identity_text));
  EXPECT_EQ(app.call("computer_preview", payload({item("a", "data:image/jpeg;base64,AAAA")})),
            err(computer::preview::frame_text));
  EXPECT_EQ(app.call("computer_preview", payload({item("a", "data:image/png;base64,"), item("b")})),
            err(computer::preview_unsupported_text));
  json::array nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(item("w" + std::to_string(i)));
  EXPECT_EQ(app.call("computer_preview", payload(nine)), err(computer::preview::too_many_text));
}

TEST(ActionValidation, Limits) {
  using namespace computer;
  using namespace computer::action;
  const std::string ok_text = "ok";
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  const double inf = std::numeric_limits<double>::infinity();
  std::string astral;
  for (int i = 0; i < 2000; ++i)
    astral += "\xF0\x9F\x98\x80";
  struct Case {
    ComputerAction action;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {Open{}, ok_text},
      {Activate{}, ok_text},
      {Perform{uuid, 1, "AX"}, ok_text},
      {Perform{"123E4567E89B12D3A456426614174000", 1, "AXPress"}, ok_text},
      {Perform{"{" + uuid + "}", 1, "AXPress"}, ok_text},
      {Perform{"urn:uuid:" + uuid, 1, "AXPress"}, ok_text},
      {Perform{"{123e4567e89b12d3a456426614174000}", 1, "AXPress"}, std::string(stale_control_text)},
      {Perform{"not-a-uuid", 1, "AXPress"}, std::string(stale_control_text)},
      {Perform{uuid, 1, "AX" + std::string(126, 'a')}, ok_text},
      {Perform{uuid, 1, "AX" + std::string(127, 'a')}, std::string(stale_control_text)},
      {Perform{uuid, 1, "A"}, std::string(stale_control_text)},
      {Perform{uuid, 1, "Press"}, std::string(stale_control_text)},
      {Perform{uuid, 1, std::string("AX\0b", 4)}, std::string(stale_control_text)},
      {SetValue{uuid, 1, ""}, ok_text},
      {SetValue{uuid, 1, std::string(4000, 'v')}, ok_text},
      {SetValue{uuid, 1, std::string(4001, 'v')}, std::string(bad_value_text)},
      {SetValue{uuid, 1, "a\rb"}, std::string(bad_value_text)},
      {SetValue{"x", 1, "v"}, std::string(bad_value_text)},
      {Click{1.5, -2, true}, ok_text},
      {Click{inf, 0, false}, std::string(bad_position_text)},
      {Click{0, std::nan(""), false}, std::string(bad_position_text)},
      {Move{1, 2, std::nullopt}, ok_text},
      {Move{1, 2, 100u}, ok_text},
      {Move{1, 2, 2000u}, ok_text},
      {Move{1, 2, 99u}, std::string(bad_motion_text)},
      {Move{1, 2, 2001u}, std::string(bad_motion_text)},
      {Move{inf, 2, 99u}, std::string(bad_position_text)},
      {Drag{0, 0, 1, 1, 500u}, ok_text},
      {Drag{0, 0, inf, 1, 500u}, std::string(bad_drag_text)},
      {Drag{0, 0, 1, 1, 50u}, std::string(bad_motion_text)},
      {Type{""}, std::string(bad_text_text)},
      {Type{std::string(4000, 'a')}, ok_text},
      {Type{std::string(4001, 'a')}, std::string(bad_text_text)},
      {Type{astral}, ok_text},
      {Type{astral + "\xF0\x9F\x98\x80"}, std::string(bad_text_text)},
      {Type{"a\tb\nc"}, ok_text},
      {Type{"a\r\nb"}, std::string(bad_text_text)},
      {Type{"a\x7f"}, std::string(bad_text_text)},
      {Type{"a\xC2\x85"}, std::string(bad_text_text)},  // U+0085, a C1 control
      {Key{"a", {}}, ok_text},
      {Key{"7", {"Shift", "Shift", "Alt", "Meta"}}, ok_text},
      {Key{"Space", {"Control"}}, ok_text},
      {Key{"ArrowRight", {}}, ok_text},
      {Key{"A", {}}, std::string(bad_key_text)},
      {Key{"space", {}}, std::string(bad_key_text)},
      {Key{"F1", {}}, std::string(bad_key_text)},
      {Key{" ", {}}, std::string(bad_key_text)},
      {Key{"a", {"Alt", "Alt", "Alt", "Alt", "Alt"}}, std::string(bad_key_text)},
      {Key{"a", {"Option"}}, std::string(bad_key_text)},
      {Scroll{1, 1, -2000, 2000}, ok_text},
      {Scroll{1, 1, 2001, 0}, std::string(bad_scroll_text)},
      {Scroll{1, 1, 0, INT32_MIN}, std::string(bad_scroll_text)},
      {Scroll{inf, 1, 0, 0}, std::string(bad_position_text)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = validate_action(cases[i].action);
    EXPECT_EQ(r ? ok_text : r.error(), cases[i].answer) << "case " << i;
  }
}

}  // namespace
