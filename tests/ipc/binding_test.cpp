// Argument binding and answers, through real command declarations: the rejection texts, the order in
// which parameters are bound, the kinds that follow the declared type, and the answer forms.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/binding.hpp"
#include "server/ssh.hpp"
#include "shell/command_registry.hpp"
#include "support/ipc_app.hpp"

namespace binding_test {
struct Reply {
  std::string zeta;
  double alpha = 0;
  LinuxDisplayBackend backend = LinuxDisplayBackend::Auto;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (zeta, alpha, backend))
constexpr wire::Record wire_traits(const Reply*) {
  return {.name = "Reply"};
}
}  // namespace binding_test

namespace {

using ipctest::Answer;
using ipctest::err;
using ipctest::ok;
namespace json = boost::json;
using ipc::Cmd;

class Binding : public ::testing::Test {
 protected:
  static ipc::CommandTable bodies(std::vector<std::string>* seen) {
    ipc::CommandTable t;
    t.set_body<Cmd::task_shutdown_cancel>(
        [seen](ipc::AppHandle, ipc::Webview wv, std::string id) -> ipc::Fallible<bool> {
          seen->push_back(wv.label() + ":" + id);
          return id == "yes";
        });
    t.set_body<Cmd::lyceo_status>(
        [](ipc::AppHandle, ipc::Webview) -> ipc::Fallible<lyceo::session::LyceoStatus> {
          return std::unexpected("LYCEO_UNAVAILABLE");
        });
    t.set_body<Cmd::resolve_app_path>([](std::string name) -> std::optional<std::string> {
      if (name == "known")
        return "/usr/bin/known";
      return std::nullopt;
    });
    t.set_body<Cmd::voice_orb_update>(
        [seen](ipc::AppHandle, double level, std::string state) -> ipc::Fallible<void> {
          seen->push_back(std::to_string(level) + ":" + state);
          return {};
        });
    t.set_body<Cmd::open_path>(
        [seen](ipc::AppHandle, std::string path, std::optional<std::string> app) -> ipc::Fallible<void> {
          seen->push_back(path + ":" + app.value_or("<none>"));
          return {};
        });
    t.set_body<Cmd::ssh_list>(
        [seen](ipc::AppHandle, ipc::Webview,
               std::shared_ptr<ssh::SshState>) -> ipc::Fallible<std::vector<ssh::policy::SshConnection>> {
          seen->push_back("ssh_list ran");
          return std::vector<ssh::policy::SshConnection>{};
        });
    t.set_body<Cmd::ssh_start>([seen](ipc::AppHandle, ipc::Webview, std::shared_ptr<ssh::SshState>,
                                      ssh::policy::SshInput) -> ipc::Fallible<ssh::policy::SshConnection> {
      seen->push_back("ssh_start ran");
      return std::unexpected("unreachable");
    });
    t.set_body<Cmd::save_gateway_token_if_current>(
        [seen](ipc::AppHandle, ipc::Webview, std::string token, std::string revision) -> ipc::Fallible<void> {
          seen->push_back(token + "@" + revision);
          return {};
        });
    t.set_body<Cmd::set_display_backend>(
        [seen](ipc::AppHandle, LinuxDisplayBackend b) -> ipc::Fallible<void> {
          seen->push_back(b == LinuxDisplayBackend::Auto ? "auto" : "wayland");
          return {};
        });
    t.set_body<Cmd::frontend_log>([seen](std::string m) { seen->push_back("log:" + m); });
    t.set_body<Cmd::take_webview_recovery_report>([](ipc::Webview) { return false; });
    return t;
  }

  // A call as the dispatcher gets it, answered synchronously on the wrapper and inline routes.
  Answer dispatch(std::string cmd, ipc::Body body, std::string webview = "main") {
    ipctest::Pending p;
    ipc::Call call{app.handle, std::move(cmd), std::move(body), "main", std::move(webview), "",
                   {},         p.resolver};
    EXPECT_TRUE(app.dispatcher().dispatch(std::move(call)));
    EXPECT_TRUE(p.ready()) << "a synchronous command answers before dispatch returns";
    return p.get();
  }

  std::vector<std::string> seen;
  ipctest::TestApp app{bodies(&seen)};
};

TEST_F(Binding, RejectionTextsOfTheDecodedKinds) {
  struct Case {
    std::string cmd;
    ipc::Body body;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"task_shutdown_cancel", json::object{},
       err("invalid args `id` for command `task_shutdown_cancel`: command task_shutdown_cancel missing "
           "required key id")},
      {"task_shutdown_cancel", ipc::Bytes{{1, 2, 3}},
       err("invalid args `id` for command `task_shutdown_cancel`: command task_shutdown_cancel expected a "
           "value for "
           "key id but the IPC call used a bytes payload")},
      // A body that is not an object has no members.
      {"task_shutdown_cancel", json::array{"yes"},
       err("invalid args `id` for command `task_shutdown_cancel`: command task_shutdown_cancel missing "
           "required key id")},
      {"task_shutdown_cancel", json::value(nullptr),
       err("invalid args `id` for command `task_shutdown_cancel`: command task_shutdown_cancel missing "
           "required key id")},
      {"resolve_app_path", json::object{{"appName", 5}},
       err("invalid args `appName` for command `resolve_app_path`: invalid type: integer `5`, expected a "
           "string")},
      {"resolve_app_path", json::object{{"appName", nullptr}},
       err("invalid args `appName` for command `resolve_app_path`: invalid type: null, expected a string")},
      {"voice_orb_update", json::object{{"level", 0.5}, {"state", 3}},
       err("invalid args `state` for command `voice_orb_update`: invalid type: integer `3`, expected a "
           "string")},
      {"set_display_backend", json::object{{"backend", "x11"}},
       err("invalid args `backend` for command `set_display_backend`: unknown variant `x11`, expected "
           "`wayland` or "
           "`auto`")},
      // An optional parameter is refused for a bytes payload too.
      {"open_path", ipc::Bytes{},
       err("invalid args `path` for command `open_path`: command open_path expected a value for key path but "
           "the IPC "
           "call used a bytes payload")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatch(c.cmd, c.body), c.expected) << c.cmd;
  EXPECT_TRUE(seen.empty()) << "no body runs when a parameter fails to bind";
}

TEST_F(Binding, ValuesReachTheBodyUnderTheirWireKeys) {
  EXPECT_EQ(dispatch("task_shutdown_cancel", json::object{{"id", "yes"}, {"foo", 1}}), ok(true));
  EXPECT_EQ(dispatch("voice_orb_update", json::object{{"level", 1}, {"state", "idle"}}), ok(nullptr));
  EXPECT_EQ(
      dispatch("save_gateway_token_if_current",
               json::object{{"gatewayToken", "tok"}, {"expectedRevision", "a:1"}, {"gateway_token", "no"}}),
      ok(nullptr));
  EXPECT_EQ(dispatch("set_display_backend", json::object{{"backend", "auto"}}), ok(nullptr));
  // Absent and null both bind an optional as none; an array body binds it as none as well.
  EXPECT_EQ(dispatch("open_path", json::object{{"path", "/a"}}), ok(nullptr));
  EXPECT_EQ(dispatch("open_path", json::object{{"path", "/b"}, {"appName", nullptr}}), ok(nullptr));
  EXPECT_EQ(dispatch("open_path", json::object{{"path", "/c"}, {"appName", "code"}}), ok(nullptr));
  EXPECT_EQ(seen, (std::vector<std::string>{"main:yes", "1.000000:idle", "tok@a:1", "auto", "/a:<none>",
                                            "/b:<none>", "/c:code"}));
}

TEST_F(Binding, InjectedParametersNeverReadTheBody) {
  // Nothing decoded: a bytes payload is no obstacle.
  EXPECT_EQ(dispatch("lyceo_status", ipc::Bytes{{0xff}}), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(dispatch("take_webview_recovery_report", ipc::Bytes{}), ok(false));
  // The SSH state is bound before `input`, so its absence is what the caller hears.
  EXPECT_EQ(dispatch("ssh_start", json::object{}), err("state not managed for field `state` on command "
                                                       "`ssh_start`. You must call `.manage()` before using "
                                                       "this command"));
  EXPECT_TRUE(seen.empty());
}

TEST_F(Binding, AnswerForms) {
  EXPECT_EQ(dispatch("resolve_app_path", json::object{{"appName", "known"}}), ok("/usr/bin/known"));
  EXPECT_EQ(dispatch("resolve_app_path", json::object{{"appName", "unknown"}}), ok(nullptr));
  EXPECT_EQ(dispatch("task_shutdown_cancel", json::object{{"id", "no"}}), ok(false));
  EXPECT_EQ(dispatch("frontend_log", json::object{{"message", "hi"}}), ok(nullptr));
  // A declared command whose subsystem installed no body yet.
  EXPECT_EQ(dispatch("install_cli", json::object{}), err("This command is not available yet"));
}

// A typed answer is written by its type's encoder: keys in declared order, numbers in the wire layout;
// a value that has no JSON form fails the call instead of reaching the page as null.
TEST_F(Binding, TypedAnswersAreTheirEncodersText) {
  struct Got {
    std::vector<std::string> texts;
    std::vector<Answer> values;
  };
  auto answer = [](const ipc::Fallible<binding_test::Reply>& r) {
    auto got = std::make_shared<Got>();
    framework::InvokeResolver resolver(
        [got](bool ok, framework::Json v) {
          got->values.push_back({ok, v});
        },
        [got](std::string text) { got->texts.push_back(std::move(text)); });
    ipc::answer(resolver, r);
    return got;
  };
  auto good = answer(binding_test::Reply{.zeta = "z", .alpha = 3.0});
  EXPECT_EQ(good->texts, std::vector<std::string>{R"({"zeta":"z","alpha":3.0,"backend":"auto"})"});
  EXPECT_TRUE(good->values.empty());
  auto stray = answer(binding_test::Reply{.zeta = "z", .backend = static_cast<LinuxDisplayBackend>(9)});
  EXPECT_TRUE(stray->texts.empty());
  ASSERT_EQ(stray->values.size(), 1u);
  EXPECT_EQ(stray->values[0],
            err("JSON error: a value outside the variants of enum LinuxDisplayBackend cannot be encoded"));
  // A caller that takes values reads the same answer back.
  ipctest::Pending p;
  ipc::answer(p.resolver, ipc::Fallible<binding_test::Reply>(binding_test::Reply{.zeta = "a"}));
  EXPECT_EQ(p.get(), ok(json::object{{"zeta", "a"}, {"alpha", 0.0}, {"backend", "auto"}}));
}

TEST_F(Binding, WireKeyRule) {
  EXPECT_EQ(ipc::wire_key("app_name"), "appName");
  EXPECT_EQ(ipc::wire_key("expected_revision"), "expectedRevision");
  EXPECT_EQ(ipc::wire_key("_backend"), "backend");
  EXPECT_EQ(ipc::wire_key("_app"), "app");
  EXPECT_EQ(ipc::wire_key("id"), "id");
}

TEST_F(Binding, ChannelArgument) {
  auto bind = [&](json::value v) {
    ipc::Call call{app.handle,
                   "await_initialization",
                   json::object{{"events", v}},
                   "main",
                   "main",
                   "",
                   {},
                   framework::InvokeResolver([](bool, framework::Json) {})};
    return ipc::bind<ipc::Channel<InitStep>>(call, "events");
  };
  auto good = bind("__CHANNEL__:7");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->id(), 7u);
  EXPECT_EQ(good->raw().webview_label(), "main");
  EXPECT_TRUE(bind("__CHANNEL__:+4294967295"));
  EXPECT_TRUE(bind(json::object{{"__channel", 3}})) << "the framework's own page script form";
  for (std::string bad : {"__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:4294967296", "__CHANNEL__:1x", "7",
                          "__channel__:7", "__CHANNEL__: 7"})
    EXPECT_EQ(bind(json::value(bad)).error(),
              "invalid channel value `" + bad + "`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(bind(7).error(),
            "invalid args `events` for command `await_initialization`: invalid type: integer `7`, expected a "
            "string");
}

TEST_F(Binding, CallingWindowAcceptsTheWindowsOwnWebviewWhileAPanelIsOpen) {
  auto main = app.handle.get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->add_child_webview("bv-browser-panel-a",
                                      framework::WebviewUrl::external("https://example.org/"), {}, {}));
  auto bind = [&](std::string webview) {
    ipc::Call call{app.handle,
                   "save_image",
                   json::object{},
                   "main",
                   std::move(webview),
                   "",
                   {},
                   framework::InvokeResolver([](bool, framework::Json) {})};
    return ipc::bind<framework::Window>(call, "window");
  };
  auto from_main = bind("main");
  ASSERT_TRUE(from_main) << from_main.error();
  EXPECT_EQ(from_main->label(), "main");
  EXPECT_EQ(bind("bv-browser-panel-a").error(), "The calling webview is not a webview window");
}

}  // namespace
