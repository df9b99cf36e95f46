// Driving an application end to end through the headless driver's socket, as a page would.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "framework/backend.hpp"
#include "framework/driver_client.hpp"
#include "framework/headless.hpp"
#include "framework/main_thread.hpp"
#include "support/app_rig.hpp"

namespace {

using namespace framework;
using fwtest::Running;
namespace json = boost::json;

struct Greeting {
  std::string text;
};

class DriverTest : public ::testing::Test {
 protected:
  // Builds and runs an application whose driver listens in a temporary folder.
  void start(AppBuilder builder, RunCallback cb = {}) {
    socket_ = (dir_.path / "driver.sock").string();
    builder.env(
        fwtest::env_of({{"HOME", dir_.path.string()}, {std::string(kDriverSocketVariable), socket_}}));
    auto app = builder.build({});
    ASSERT_TRUE(app) << app.error();
    run_.emplace(std::move(*app), std::move(cb));
    auto c = DriverClient::connect(socket_);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }
  json::object req(json::object r) {
    auto reply = client_->request(std::move(r));
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : json::object{};
  }
  json::value ok(json::object r) {
    auto reply = req(std::move(r));
    EXPECT_TRUE(reply.contains("ok")) << json::serialize(reply);
    return reply.contains("ok") ? reply["ok"] : json::value();
  }
  json::value err(json::object r) {
    auto reply = req(std::move(r));
    EXPECT_TRUE(reply.contains("err")) << json::serialize(reply);
    return reply.contains("err") ? reply["err"] : json::value();
  }
  json::object notice(std::string kind) {
    auto n = client_->next_notice(kind);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : json::object{};
  }

  fwtest::TempDir dir_;
  std::string socket_;
  std::optional<Running> run_;
  std::optional<DriverClient> client_;
};

TEST_F(DriverTest, TheSocketIsOwnerOnlyAndListsWindowsWithTheirWebviews) {
  start(AppBuilder{});
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto main = *run_->handle.create_window("main", WebviewUrl::app("index.html"));
  WindowOptions hidden;
  hidden.visible = false;
  ASSERT_TRUE(run_->handle.create_window("loading", WebviewUrl::app("/loading.html"), hidden));
  ASSERT_TRUE(main.add_child_webview("panel", WebviewUrl::external("https://example.org/"), {}, {}));
  auto list = ok({{"op", "windows"}}).as_array();
  ASSERT_EQ(list.size(), 2u);
  auto& w = list[0].as_object();
  EXPECT_EQ(w.at("label"), "main");
  EXPECT_EQ(w.at("url"), "http://app.localhost/index.html");
  EXPECT_EQ(w.at("visible"), true);
  EXPECT_EQ(w.at("focused"), true);
  // Each webview with its label and URL (and its place, zoom and visibility beside them).
  json::array webviews;
  for (const auto& v : w.at("webviews").as_array())
    webviews.push_back(json::object{{"label", v.at("label")}, {"url", v.at("url")}});
  EXPECT_EQ(webviews,
            (json::array{json::object{{"label", "main"}, {"url", "http://app.localhost/index.html"}},
                         json::object{{"label", "panel"}, {"url", "https://example.org/"}}}));
  EXPECT_EQ(list[1].as_object().at("visible"), false);
}

TEST_F(DriverTest, InvokeCarriesTheCallersLabelsAndPageUrlAndAnswersAsync) {
  std::atomic<bool> checked_from_page{false};
  AppBuilder b;
  b.access_check([&](const InvokeMessage& call) -> std::expected<std::any, Json> {
    if (call.url.starts_with(kAppOrigin)) {
      checked_from_page = true;
      return std::any();
    }
    return std::unexpected(Json(fmt::format("Command {} not allowed by ACL", call.command)));
  });
  b.invoke_handler([](Invoke& inv) {
    if (inv.command() == "who") {
      inv.resolver().resolve(json::object{{"window", inv.message().window_label},
                                          {"webview", inv.message().webview_label},
                                          {"url", inv.message().url},
                                          {"args", inv.args()}});
      return true;
    }
    if (inv.command() == "later") {
      // Answered from another thread after the handler returned, as async commands are.
      std::thread([r = inv.resolver()] { r.reject("went wrong"); }).detach();
      return true;
    }
    return false;
  });
  start(std::move(b));
  auto main = *run_->handle.create_window("main", WebviewUrl::app("/index.html"));
  ASSERT_TRUE(main.add_child_webview("outside", WebviewUrl::external("https://example.org/"), {}, {}));
  EXPECT_EQ(ok({{"op", "invoke"}, {"webview", "main"}, {"cmd", "who"}, {"args", {{"a", 1}}}}),
            (json::object{{"window", "main"},
                          {"webview", "main"},
                          {"url", "http://app.localhost/index.html"},
                          {"args", {{"a", 1}}}}));
  EXPECT_TRUE(checked_from_page);
  EXPECT_EQ(err({{"op", "invoke"}, {"webview", "main"}, {"cmd", "later"}}), "went wrong");
  EXPECT_EQ(err({{"op", "invoke"}, {"webview", "outside"}, {"cmd", "who"}}),
            "Command who not allowed by ACL");
  EXPECT_EQ(err({{"op", "invoke"}, {"webview", "main"}, {"cmd", "nope"}}), "Command nope not found");
  EXPECT_EQ(err({{"op", "invoke"}, {"webview", "ghost"}, {"cmd", "who"}}), "no webview with label `ghost`");
}

TEST_F(DriverTest, ACallFromAFrameIsJudgedByTheFramesOriginNotThePages) {
  AppBuilder b;
  b.access_check([&](const InvokeMessage& call) -> std::expected<std::any, Json> {
    if (is_app_origin(call.caller_origin()))
      return std::any();
    return std::unexpected(Json(fmt::format("Command {} not allowed by ACL", call.command)));
  });
  b.invoke_handler([](Invoke& inv) {
    inv.resolver().resolve(json::object{{"url", inv.message().url}, {"frame", inv.message().frame_origin}});
    return true;
  });
  start(std::move(b));
  ASSERT_TRUE(run_->handle.create_window("main", WebviewUrl::app("/index.html")));
  // Without a frame origin the call is the top-level page's own.
  EXPECT_EQ(ok({{"op", "invoke"}, {"webview", "main"}, {"cmd", "who"}}),
            (json::object{{"url", "http://app.localhost/index.html"}, {"frame", ""}}));
  // A frame of our own origin inside our page is ours; any other frame is not, whatever frames it.
  EXPECT_EQ(ok({{"op", "invoke"}, {"webview", "main"}, {"cmd", "who"}, {"origin", "http://app.localhost"}}),
            (json::object{{"url", "http://app.localhost/index.html"}, {"frame", "http://app.localhost"}}));
  for (std::string_view frame : {"https://evil.example", "null", "https://app.localhost"}) {
    EXPECT_EQ(err({{"op", "invoke"}, {"webview", "main"}, {"cmd", "who"}, {"origin", frame}}),
              "Command who not allowed by ACL")
        << frame;
    EXPECT_EQ(err({{"op", "invoke"}, {"webview", "main"}, {"cmd", "who"}, {"bytes", ""}, {"origin", frame}}),
              "Command who not allowed by ACL")
        << frame;
  }
  EXPECT_EQ(err({{"op", "invoke"}, {"webview", "main"}, {"cmd", "who"}, {"origin", 7}}),
            "invalid \"origin\": expected an origin");
  EXPECT_EQ(err({{"op", "invoke"}, {"webview", "main"}, {"cmd", "who"}, {"origin", ""}}),
            "invalid \"origin\": expected an origin");
}

TEST_F(DriverTest, ChannelMessagesReachThePageInOrderAndAPageThatLeftGetsNone) {
  AppBuilder b;
  b.invoke_handler([](Invoke& inv) {
    if (inv.command() != "count")
      return false;
    auto ch = inv.channel("onStep");
    if (!ch) {
      inv.resolver().reject(ch.error());
      return true;
    }
    std::thread([ch = *ch, r = inv.resolver()] {
      for (int i = 0; i < 200; ++i)
        ch.send(json::object{{"step", i}});
      r.resolve("done");
    }).detach();
    return true;
  });
  start(std::move(b));
  ASSERT_TRUE(run_->handle.create_window("main", WebviewUrl::app("/")));
  EXPECT_EQ(ok({{"op", "subscribe"}}), true);
  EXPECT_EQ(ok({{"op", "invoke"},
                {"webview", "main"},
                {"cmd", "count"},
                {"args", {{"onStep", {{"__channel", 7}}}}}}),
            "done");
  for (int i = 0; i < 200; ++i) {
    auto n = notice("channel");
    ASSERT_EQ(n["channel"], 7);
    ASSERT_EQ(n["webview"], "main");
    ASSERT_EQ(n["message"], (json::object{{"step", i}}));
  }
  EXPECT_EQ(err({{"op", "invoke"}, {"webview", "main"}, {"cmd", "count"}, {"args", {{"onStep", 5}}}}),
            "invalid args `onStep` for command `count`: expected a channel object {\"__channel\": ID}");

  auto ch = Channel::from_arg(run_->handle, "gone", json::object{{"__channel", 3}});
  ASSERT_TRUE(ch);
  ch->send("nobody hears this");  // silently dropped
  run_->handle.emit("marker", nullptr);
  EXPECT_EQ(notice("event")["event"], "marker");
  EXPECT_FALSE(client_->next_notice("channel", std::chrono::milliseconds(50)));
}

TEST_F(DriverTest, EventsTravelBothWays) {
  std::promise<Event> from_page;
  AppBuilder b;
  b.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    app.once("loading-window-complete", [&](const Event& e) { from_page.set_value(e); });
    return {};
  });
  start(std::move(b));
  ASSERT_TRUE(run_->handle.create_window("loading", WebviewUrl::app("/loading.html")));
  EXPECT_EQ(ok({{"op", "subscribe"}}), true);
  EXPECT_EQ(ok({{"op", "emit"},
                {"webview", "loading"},
                {"event", "loading-window-complete"},
                {"payload", {{"ok", true}}}}),
            true);
  auto f = from_page.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Event e = f.get();
  EXPECT_EQ(e.source, "loading");
  EXPECT_EQ(e.payload, (json::object{{"ok", true}}));
  notice("event");  // the page's own event, as the other pages see it

  run_->handle.emit("brevaro:service-recovery", json::object{{"phase", "restarting"}});
  run_->handle.emit_to("main", "voice-orb-update", 0.5);
  auto n1 = notice("event");
  EXPECT_EQ(n1["event"], "brevaro:service-recovery");
  EXPECT_EQ(n1["target"], nullptr);
  EXPECT_EQ(n1["payload"], (json::object{{"phase", "restarting"}}));
  auto n2 = notice("event");
  EXPECT_EQ(n2["target"], "main");

  // A page may also emit through the event facility, as its script API does.
  std::promise<void> heard;
  run_->handle.once("brevaro:task-checkpoint", [&](const Event&) { heard.set_value(); });
  EXPECT_EQ(ok({{"op", "invoke"},
                {"webview", "loading"},
                {"cmd", "plugin:event|emit"},
                {"args", {{"event", "brevaro:task-checkpoint"}, {"payload", 1}}}}),
            nullptr);
  EXPECT_EQ(heard.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(DriverTest, WindowNoticesCloseWithPreventionAndQuit) {
  std::atomic<bool> prevent{true};
  std::atomic<int> exit_requests{0};
  AppBuilder b;
  b.on_window_event([&](Window&, WindowEvent& e) {
    if (e.kind() == WindowEvent::Kind::close_requested && prevent)
      e.prevent_close();
  });
  start(std::move(b), [&](AppHandle&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit_requested && exit_requests++ == 0)
      e.prevent_exit();
  });
  EXPECT_EQ(ok({{"op", "subscribe"}}), true);
  auto w = *run_->handle.create_window("main", WebviewUrl::app("/"));
  auto created = notice("window");
  EXPECT_EQ(
      created,
      (json::object{
          {"notice", "window"}, {"op", "created"}, {"label", "main"}, {"url", "http://app.localhost/"}}));
  ASSERT_TRUE(w.hide());
  EXPECT_EQ(notice("window")["op"], "hidden");
  ASSERT_TRUE(w.eval("document.title"));
  EXPECT_EQ(notice("eval"),
            (json::object{{"notice", "eval"}, {"webview", "main"}, {"script", "document.title"}}));

  EXPECT_EQ(ok({{"op", "close"}, {"window", "main"}}), true);
  ASSERT_TRUE(call_on_main_thread(run_->handle, [] {}));
  EXPECT_TRUE(w.exists());
  EXPECT_EQ(err({{"op", "close"}, {"window", "ghost"}}), "window not found");
  prevent = false;
  EXPECT_EQ(ok({{"op", "close"}, {"window", "main"}}), true);
  EXPECT_EQ(notice("window")["op"], "closed");
  // Closing the last window asked to exit once; the callback held it back.
  ASSERT_TRUE(fwtest::eventually([&] { return exit_requests.load() == 1; }));
  EXPECT_EQ(ok({{"op", "quit"}}), true);
  EXPECT_EQ(run_->wait(), 0);
  EXPECT_EQ(exit_requests, 2);
}

TEST_F(DriverTest, DialogsWaitForTheDriversAnswer) {
  start(AppBuilder{});
  EXPECT_EQ(ok({{"op", "subscribe"}}), true);
  std::promise<Json> answer;
  run_->handle.backend().show_dialog({"ask", "Quit?", "Really quit?", json::object{{"okLabel", "Yes"}}},
                                     [&](Json a) { answer.set_value(std::move(a)); });
  auto n = notice("dialog");
  EXPECT_EQ(n["kind"], "ask");
  EXPECT_EQ(n["title"], "Quit?");
  EXPECT_EQ(n["message"], "Really quit?");
  EXPECT_EQ(ok({{"op", "answer_dialog"}, {"answer", true}}), true);
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), true);
  EXPECT_EQ(err({{"op", "answer_dialog"}, {"answer", true}}), "no dialog is open");
}

// A dialog that opens while a driver subscribes reaches that driver once: either among the dialogs
// already open or as it opens, never both. Each round a new driver subscribes while another thread
// opens dialogs; the round's last dialog, opened after the subscription, ends what that driver hears.
TEST_F(DriverTest, ADialogOpenedAsADriverSubscribesIsShownToItOnce) {
  start(AppBuilder{});
  Backend& backend = run_->handle.backend();
  auto open = [&backend](std::string title) {
    backend.show_dialog({"ask", std::move(title), "?", {}}, [](Json) {});
  };
  constexpr int kRounds = 30, kPerRound = 20;
  int opened = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto c = DriverClient::connect(socket_);
    ASSERT_TRUE(c) << c.error();
    std::thread opener([&] {
      for (int i = 0; i < kPerRound; ++i)
        open("round " + std::to_string(round));
    });
    auto subscribed = c->request({{"op", "subscribe"}});
    opener.join();
    ASSERT_TRUE(subscribed && subscribed->contains("ok")) << (subscribed ? json::serialize(*subscribed) : "");
    const std::string last = "last of round " + std::to_string(round);
    open(last);
    opened += kPerRound + 1;
    std::map<std::int64_t, int> heard;
    for (;;) {
      auto n = c->next_notice("dialog");
      ASSERT_TRUE(n) << n.error();
      ++heard[(*n)["dialog"].to_number<std::int64_t>()];
      if ((*n)["title"] == json::value(last))
        break;
    }
    EXPECT_EQ(heard.size(), std::size_t(opened)) << "round " << round;
    for (const auto& [id, times] : heard)
      ASSERT_EQ(times, 1) << "round " << round << ": dialog " << id << " was shown " << times << " times";
  }
}

// The driver decides how the page in a webview answers scripts evaluated for their value: with a
// value (JSON-encoded, as an engine hands it back), an error, or not at all until the answer changes.
TEST_F(DriverTest, ScriptsEvaluatedForAValueGetTheDriversAnswer) {
  start(AppBuilder{});
  auto main = *run_->handle.create_window("main", WebviewUrl::app("index.html"));
  ASSERT_TRUE(run_->handle.create_window("other", WebviewUrl::app("index.html")));
  EXPECT_EQ(ok({{"op", "subscribe"}}), true);
  std::mutex m;
  std::vector<std::string> answers;
  auto evaluate = [&](const std::string& webview) {
    return Webview(run_->handle, webview).evaluate("1 + 1", ScriptGesture::own_page, [&](ScriptResult r) {
      std::lock_guard lock(m);
      answers.push_back(r ? "value " + *r : "error " + r.error());
    });
  };
  auto answered = [&] {
    std::lock_guard lock(m);
    return answers;
  };

  // Without an answer set, the page cannot run it.
  ASSERT_TRUE(evaluate("main"));
  EXPECT_EQ(notice("evaluate"),
            (json::object{{"notice", "evaluate"}, {"webview", "main"}, {"script", "1 + 1"}}));
  EXPECT_EQ(answered(), std::vector<std::string>{"error " + std::string(kNoScriptEngine)});

  EXPECT_EQ(ok({{"op", "answer_scripts"}, {"webview", "main"}, {"result", "{\"a\":1}"}}), true);
  ASSERT_TRUE(evaluate("main"));
  EXPECT_EQ(answered().back(), "value \"{\\\"a\\\":1}\"");
  ASSERT_TRUE(evaluate("other"));
  EXPECT_EQ(answered().back(), "error " + std::string(kNoScriptEngine)) << "answers are per webview";
  EXPECT_EQ(ok({{"op", "answer_scripts"}, {"webview", "main"}, {"error", "ReferenceError"}}), true);
  ASSERT_TRUE(evaluate("main"));
  EXPECT_EQ(answered().back(), "error ReferenceError");

  // A hung page holds the evaluations; the next answer releases them.
  EXPECT_EQ(ok({{"op", "answer_scripts"}, {"webview", "main"}, {"hold", true}}), true);
  ASSERT_TRUE(evaluate("main"));
  ASSERT_TRUE(evaluate("main"));
  EXPECT_EQ(answered().size(), 4u);
  EXPECT_EQ(ok({{"op", "answer_scripts"}, {"webview", "main"}, {"result", nullptr}}), true);
  EXPECT_EQ(answered(),
            (std::vector<std::string>{"error " + std::string(kNoScriptEngine), "value \"{\\\"a\\\":1}\"",
                                      "error " + std::string(kNoScriptEngine), "error ReferenceError",
                                      "value null", "value null"}));

  EXPECT_EQ(err({{"op", "answer_scripts"}}), "answer_scripts needs \"webview\"");
  EXPECT_EQ(err({{"op", "answer_scripts"}, {"webview", "main"}, {"result", 1}, {"hold", true}}),
            "answer_scripts takes one of \"result\", \"error\" and \"hold\"");
  EXPECT_EQ(err({{"op", "answer_scripts"}, {"webview", "main"}, {"hold", false}}),
            "invalid \"hold\": expected true");
  EXPECT_EQ(err({{"op", "answer_scripts"}, {"webview", "main"}, {"error", 5}}),
            "invalid \"error\": expected a string");
  // A webview that is gone cannot be asked at all.
  EXPECT_FALSE(Webview(run_->handle, "ghost").evaluate("1", ScriptGesture::own_page, [](ScriptResult) {}));

  // The driver's own evaluation gets the page's answer, as the program's would.
  EXPECT_EQ(ok({{"op", "answer_scripts"}, {"webview", "main"}, {"result", json::object{{"b", 2}}}}), true);
  EXPECT_EQ(ok({{"op", "evaluate"}, {"webview", "main"}, {"script", "1 + 1"}}), (json::object{{"b", 2}}));
  EXPECT_EQ(ok({{"op", "answer_scripts"}, {"webview", "main"}, {"error", "ReferenceError"}}), true);
  EXPECT_EQ(err({{"op", "evaluate"}, {"webview", "main"}, {"script", "x"}}), "ReferenceError");
  EXPECT_EQ(err({{"op", "evaluate"}, {"webview", "ghost"}, {"script", "x"}}), "webview not found");
  EXPECT_EQ(err({{"op", "evaluate"}, {"webview", "main"}}), "evaluate needs \"webview\" and \"script\"");
  (void)main;
}

TEST_F(DriverTest, MalformedRequestsGetAnErrorAndTheConnectionLives) {
  start(AppBuilder{});
  ASSERT_TRUE(client_->send_line("{not json"));
  auto bad = client_->read_object(std::chrono::seconds(5));
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["id"], nullptr);
  EXPECT_TRUE((*bad)["err"].as_string().starts_with("invalid JSON"));
  ASSERT_TRUE(client_->send_line("[1,2]"));
  EXPECT_EQ((*client_->read_object(std::chrono::seconds(5)))["err"], "expected an object");
  EXPECT_EQ(err({{"op", "fly"}}), "unknown op \"fly\"");
  EXPECT_EQ(err({{"op", "invoke"}}), "invoke needs \"webview\" and \"cmd\"");
  EXPECT_TRUE(ok({{"op", "windows"}}).is_array());
}

// A driver socket a running program answers on stays that program's: a second program given the
// same path is refused, with a message, and its end leaves the first one's socket in place. A socket
// left by a program that has gone (nobody listens) is replaced.
TEST_F(DriverTest, ASocketInUseIsRefusedAndAStaleOneReplaced) {
  start(AppBuilder{});
  ASSERT_TRUE(run_->handle.create_window("main", WebviewUrl::app("index.html")));
  auto second = make_headless_backend(fwtest::env_of({{std::string(kDriverSocketVariable), socket_}}));
  ::testing::internal::CaptureStderr();
  second->start();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("another program is driven through " + socket_), std::string::npos) << said;
  second->stop();
  second.reset();
  // The first program's connection, and a new one, still reach the first program.
  EXPECT_EQ(ok({{"op", "windows"}}).as_array().size(), 1u);
  auto again = DriverClient::connect(socket_);
  ASSERT_TRUE(again) << again.error();
  auto listed = again->request({{"op", "windows"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at("ok").as_array().size(), 1u);
  client_.reset();
  run_.reset();
  EXPECT_FALSE(std::filesystem::exists(socket_));

  // A socket nobody listens on, as a program killed outright leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_));
  start(AppBuilder{});
  EXPECT_TRUE(ok({{"op", "windows"}}).as_array().empty());
}

TEST_F(DriverTest, UriSchemesAnswerFetches) {
  AppBuilder b;
  b.register_uri_scheme("mcp-app", [](AppHandle&, const SchemeRequest& r) {
    return SchemeResponse{200, {{"content-type", "text/html"}}, "view of " + r.url};
  });
  start(std::move(b));
  auto resp = ok({{"op", "fetch"}, {"url", "http://mcp-app.localhost/view/abc"}}).as_object();
  EXPECT_EQ(resp["status"], 200);
  EXPECT_EQ(resp["body"], "view of http://mcp-app.localhost/view/abc");
  EXPECT_EQ(ok({{"op", "fetch"}, {"url", "http://app.localhost/index.html"}}).as_object()["status"], 404);
  EXPECT_EQ(err({{"op", "fetch"}, {"url", "https://example.org/"}}), "no scheme serves this URL");
  // Hosts that merely begin like ours are somebody else's, and the engine's readings of ours are ours.
  for (const char* foreign : {"http://app.localhost.evil.test/index.html", "http://app.localhostx/",
                              "http://mcp-app.localhost.evil.test/view/abc", "http://.localhost/"})
    EXPECT_EQ(err({{"op", "fetch"}, {"url", foreign}}), "no scheme serves this URL") << foreign;
  EXPECT_EQ(ok({{"op", "fetch"}, {"url", "HTTP://MCP-APP.LOCALHOST\\view/abc"}}).as_object()["body"],
            "view of HTTP://MCP-APP.LOCALHOST\\view/abc");
  EXPECT_EQ(ok({{"op", "fetch"}, {"url", "http://app.localhost:80/index.html"}}).as_object()["status"], 404);
}

// The bytes that cross the driver's socket, read and written as a page's would be.
class DriverWire : public DriverTest {
 protected:
  void SetUp() override {
    AppBuilder b;
    b.invoke_handler([](Invoke& inv) {
      if (inv.command() == "echo") {
        inv.resolver().resolve(inv.args());
        return true;
      }
      if (inv.command() == "encoded") {
        inv.resolver().resolve_json(R"({"zeta":1,"alpha":[2.5,null]})");
        return true;
      }
      if (inv.command() == "steps") {
        auto ch = inv.channel("onStep");
        if (!ch)
          return false;
        ch->send(json::object{{"b", 0.5}, {"a", 3.0}, {"c", 1e16}});
        ch->send_json(R"({"phase":"done","at":1})");
        inv.resolver().resolve(nullptr);
        return true;
      }
      return false;
    });
    start(std::move(b));
    ASSERT_TRUE(run_->handle.create_window("main", WebviewUrl::app("/")));
  }
  // Sends a raw request line and answers the raw reply line; notice lines read meanwhile are kept.
  std::string exchange(const std::string& line) {
    EXPECT_TRUE(client_->send_line(line));
    for (;;) {
      auto got = client_->read_raw_line(std::chrono::seconds(5));
      if (!got)
        return "<" + got.error() + ">";
      if (!got->starts_with("{\"notice\""))
        return *got;
      notices_.push_back(std::move(*got));
    }
  }
  std::string notice_line(std::string_view kind) {
    const std::string prefix = "{\"notice\":\"" + std::string(kind) + "\"";
    for (;;) {
      std::string got;
      if (!notices_.empty()) {
        got = std::move(notices_.front());
        notices_.pop_front();
      } else {
        auto read = client_->read_raw_line(std::chrono::seconds(5));
        if (!read)
          return "<" + read.error() + ">";
        got = std::move(*read);
      }
      if (got.starts_with(prefix))
        return got;
    }
  }
  std::deque<std::string> notices_;
  static std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  }
  static std::string invoke_line(std::string_view args) {
    return R"({"id":1,"op":"invoke","webview":"main","cmd":"echo","args":)" + std::string(args) + "}";
  }
};

TEST_F(DriverWire, ArgumentsAreReadByTheStrictReader) {
  struct Case {
    std::string args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      // The last of a repeated key wins, and the arguments come back with their keys sorted.
      {R"({"b":1,"a":"x","b":2})", R"({"id":1,"ok":{"a":"x","b":2}})"},
      // A page's value may nest 127 levels (the arguments object is the first); 128 are refused.
      {R"({"d":)" + nested(126) + "}", R"({"id":1,"ok":{"d":)" + nested(126) + "}}"},
      {R"({"d":)" + nested(127) + "}", ""},
      // A number too large for a double is refused, never an infinity; "-0" keeps its sign.
      {R"({"w":1e999})", R"({"id":null,"err":"invalid JSON: number out of range at line 1 column 69"})"},
      {R"({"w":-0,"h":2.50})", R"({"id":1,"ok":{"h":2.5,"w":-0.0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 40));
    const std::string reply = exchange(invoke_line(c.args));
    if (c.reply.empty())
      EXPECT_TRUE(reply.starts_with(R"({"id":null,"err":"invalid JSON: recursion limit exceeded)")) << reply;
    else
      EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(DriverWire, AnswersAndNoticesAreWrittenByTheWireRules) {
  // Untyped answers: numbers in the wire layout, keys sorted.
  EXPECT_EQ(exchange(invoke_line(R"({"z":3.0,"y":1e16,"x":1e-7,"w":0.1})")),
            R"({"id":1,"ok":{"w":0.1,"x":1e-7,"y":1e16,"z":3.0}})");
  // An answer already encoded by its type keeps its own key order.
  EXPECT_EQ(exchange(R"({"id":2,"op":"invoke","webview":"main","cmd":"encoded","args":{}})"),
            R"({"id":2,"ok":{"zeta":1,"alpha":[2.5,null]}})");
  EXPECT_EQ(exchange(R"({"id":3,"op":"fly"})"), R"({"id":3,"err":"unknown op \"fly\""})");

  EXPECT_EQ(exchange(R"({"id":4,"op":"subscribe"})"), R"({"id":4,"ok":true})");
  EXPECT_EQ(
      exchange(R"({"id":5,"op":"invoke","webview":"main","cmd":"steps","args":{"onStep":{"__channel":7}}})"),
      R"({"id":5,"ok":null})");
  EXPECT_EQ(notice_line("channel"),
            R"({"notice":"channel","webview":"main","channel":7,"message":{"a":3.0,"b":0.5,"c":1e16}})");
  EXPECT_EQ(notice_line("channel"),
            R"({"notice":"channel","webview":"main","channel":7,"message":{"phase":"done","at":1}})");

  run_->handle.emit("brevaro:progress", json::object{{"value", 4.0}, {"label", "\xff"}});
  EXPECT_EQ(notice_line("event"),
            "{\"notice\":\"event\",\"event\":\"brevaro:progress\",\"target\":null,"
            "\"payload\":{\"label\":\"\xEF\xBF\xBD\",\"value\":4.0}}");
  run_->handle.emit_encoded("typed-thing", json::object{{"b", 1}, {"a", 2}}, R"({"b":1,"a":2})");
  EXPECT_EQ(notice_line("event"),
            R"({"notice":"event","event":"typed-thing","target":null,"payload":{"b":1,"a":2}})");
}

TEST(Backend, OnlyTheHeadlessBackendExists) {
  EXPECT_TRUE(backend_from_env(fwtest::env_of({})));
  EXPECT_TRUE(backend_from_env(fwtest::env_of({{"BREVARO_BACKEND", "headless"}})));
  auto other = backend_from_env(fwtest::env_of({{"BREVARO_BACKEND", "gtk"}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "unknown backend \"gtk\" (only \"headless\" exists)");
}

}  // namespace
