// The WebKitGTK backend in the real engine, on a private X display: a small application of our own
// whose front end is served through the backend's scheme, driven from a thread while the GTK loop
// runs on the test's main thread.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/driver_client.hpp"
#include "framework/headless.hpp"
#include "framework/main_thread.hpp"
#include "framework/monitors.hpp"
#include "framework/window_extras.hpp"
#include "framework_webkitgtk/page_bridge.hpp"
#include "framework_webkitgtk/webkitgtk_backend.hpp"
#include "support/app_rig.hpp"
#include "support/display.hpp"
#include "support/loopback_site.hpp"

namespace {

using namespace std::chrono_literals;
namespace fw = framework;
namespace wk = framework_webkitgtk;
namespace json = boost::json;

// ---------------------------------------------------------------------------------------------------
// The rules of addresses and frame origins (no display needed)

TEST(EngineAddresses, OurPagesMoveToTheSchemeAndBack) {
  struct Case {
    std::string framework_form;
    std::string engine_form;
  };
  for (const Case& c : std::vector<Case>{
           {"http://app.localhost/index.html", "app://localhost/index.html"},
           {"http://app.localhost/a/b.html?x=1#top", "app://localhost/a/b.html?x=1#top"},
           {"http://APP.localhost/", "app://localhost/"},
       }) {
    EXPECT_EQ(wk::to_engine_url(c.framework_form), c.engine_form) << c.framework_form;
    EXPECT_TRUE(fw::is_app_origin(wk::from_engine_url(c.engine_form))) << c.engine_form;
    EXPECT_EQ(wk::to_engine_url(wk::from_engine_url(c.engine_form)), c.engine_form);
  }
  EXPECT_EQ(wk::from_engine_url("app://localhost/index.html"), "http://app.localhost/index.html");
  // Addresses that only look like ours stay where they are.
  for (std::string other :
       {"http://app.localhost.evil.test/", "https://app.localhost/", "http://app.localhost:8080/",
        "http://user@app.localhost/", "https://example.com/"}) {
    EXPECT_EQ(wk::to_engine_url(other), other);
  }
  for (std::string other : {"app://localhost:1/x", "app://elsewhere/x", "https://example.com/"})
    EXPECT_EQ(wk::from_engine_url(other), other);
}

TEST(EngineAddresses, FrameOriginComesFromTheFrameAddress) {
  struct Case {
    std::string reported, href;
    std::optional<std::string> origin;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8123", "http://127.0.0.1:8123/frame.html", "http://127.0.0.1:8123"},
           // The page cannot make its frame look like ours: the address wins over any report.
           {"app://localhost", "http://127.0.0.1:8123/frame.html", "http://127.0.0.1:8123"},
           {"null", "app://localhost/index.html", "null"},
           {"app://localhost", "app://localhost/inner.html", "app://localhost"},
           {"app://localhost", "about:srcdoc", "app://localhost"},
           {"https://example.com", "https://example.com:443/x", "https://example.com"},
           {"", "data:text/html,hi", std::nullopt},
           {"file://", "file:///tmp/x.html", "null"},
       }) {
    EXPECT_EQ(wk::frame_origin_of(c.reported, c.href), c.origin) << c.href;
  }
}

TEST(FirstPaint, TheLogLineNamesTheWindowAndTheTime) {
  EXPECT_EQ(wk::first_paint_line("lyceo-sign-in", std::chrono::milliseconds(412)),
            "first paint of lyceo-sign-in after 412 ms");
}

// ---------------------------------------------------------------------------------------------------
// The application under test

constexpr std::string_view kCsp =
    "default-src 'self' app: http://127.0.0.1:*; script-src 'self' 'unsafe-inline'";

struct Asset {
  std::string type;
  std::string body;
};

std::map<std::string, Asset> assets() {
  return {
      {"/index.html", {"text/html", R"(<!doctype html><html><head><title>start</title></head>
<body><div id="root"><p>Our page</p></div></body></html>)"}},
      {"/inner.html", {"text/html", "<!doctype html><title>inner</title><p>inner</p>"}},
  };
}

struct Calls {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // command, caller origin
  void add(std::string cmd, std::string origin) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(cmd), std::move(origin));
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The result of one evaluation, waited for from the driving thread.
fw::ScriptResult evaluate(const fw::AppHandle& app, const std::string& webview, const std::string& script,
                          std::chrono::milliseconds limit = 5s) {
  auto answer = std::make_shared<std::promise<fw::ScriptResult>>();
  auto future = answer->get_future();
  auto view = app.get_webview(webview);
  if (!view)
    return std::unexpected(std::string("webview not found"));
  if (auto r = view->evaluate(script, fw::ScriptGesture::own_page,
                              [answer](fw::ScriptResult r) { answer->set_value(std::move(r)); });
      !r)
    return std::unexpected(r.error());
  if (future.wait_for(limit) != std::future_status::ready)
    return std::unexpected(std::string("no answer"));
  return future.get();
}

std::string error_of(const fw::ScriptResult& r) {
  return r ? std::string() : r.error();
}

// The engine hands an evaluated object's members over in an order of its own, which changes from
// one evaluation to the next: answers are compared as JSON values, where member order has no meaning.
bool same_json(const std::string& a, const std::string& b) {
  if (a == b)
    return true;
  boost::system::error_code ea, eb;
  const auto va = json::parse(a, ea);
  const auto vb = json::parse(b, eb);
  return !ea && !eb && va == vb;
}

// Evaluates `script` until it answers `expected` (JSON text, compared as a value) or `limit` passes;
// answers `expected` once it came, else the last answer.
std::string wait_for(const fw::AppHandle& app, const std::string& webview, const std::string& script,
                     const std::string& expected, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    auto r = evaluate(app, webview, script, 2s);
    last = r ? *r : "error: " + r.error();
    if (same_json(last, expected))
      return expected;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// Our page is there and loaded (before it, the webview shows a blank document that is "complete").
constexpr const char* kLoaded =
    "location.href === 'app://localhost/index.html' && document.readyState === 'complete'";

class WebkitGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    LYCEO_REQUIRE_DISPLAY(display);
    (void)display;  // the engine finds it through the environment it set
    if (auto opened = wk::open_display(fw::process_env()); !opened)
      FAIL() << opened.error();
  }

  // Builds the application and runs it on this (the main) thread while `body` drives it from
  // another; the application exits when `body` returns.
  void run(std::function<void(fw::AppHandle&)> body, std::function<void(fw::AppBuilder&)> more = {}) {
    fw::Context context;
    context.identifier = "test.webkitgtk";
    context.assets = [](const fw::SchemeRequest& request) {
      auto url = request.url;
      auto path = url.substr(url.find("localhost") + std::string_view("localhost").size());
      if (auto q = path.find('?'); q != std::string::npos)
        path.resize(q);
      auto all = assets();
      auto it = all.find(path);
      if (it == all.end())
        return fw::SchemeResponse{404, {{"Content-Type", "text/plain"}}, "missing"};
      return fw::SchemeResponse{200,
                                {{"Content-Type", it->second.type},
                                 {"Content-Security-Policy", std::string(kCsp)},
                                 {"X-Served-By", "our scheme"}},
                                it->second.body};
    };
    context.access_check = [](const fw::InvokeMessage& call) -> std::expected<std::any, fw::Json> {
      if (!fw::is_app_origin(call.caller_origin()))
        return std::unexpected(fw::Json("Command " + call.command + " not allowed by ACL"));
      return std::any{};
    };
    fw::AppBuilder builder;
    backend_ = wk::make_webkitgtk_backend({fw::process_env(), [this](std::string_view line) {
                                             std::lock_guard lock(log_mutex_);
                                             log_.emplace_back(line);
                                           }});
    builder.backend(backend_);
    builder.env(
        fwtest::env_of({{"HOME", home_.path.string()}, {"XDG_DATA_HOME", (home_.path / "data").string()}}));
    builder.reexec_on_restart(false);
    builder.invoke_handler([this](fw::Invoke& invoke) {
      calls_.add(invoke.command(), std::string(invoke.message().caller_origin()));
      if (invoke.command() == "echo") {
        invoke.resolver().resolve(invoke.args());
        return true;
      }
      if (invoke.command() == "fail") {
        invoke.resolver().reject("it failed");
        return true;
      }
      if (invoke.command() == "count") {
        auto channel = invoke.channel("onStep");
        if (!channel) {
          invoke.resolver().reject(channel.error());
          return true;
        }
        for (int i = 1; i <= 3; ++i)
          channel->send(fw::Json(i));
        invoke.resolver().resolve(fw::Json("counted"));
        return true;
      }
      if (invoke.command() == "hold") {
        // Keeps the page's channel for the test to send over later.
        auto channel = invoke.channel("onStep");
        if (!channel) {
          invoke.resolver().reject(channel.error());
          return true;
        }
        std::lock_guard lock(held_mutex_);
        held_.push_back(*channel);
        invoke.resolver().resolve(fw::Json("held"));
        return true;
      }
      return false;
    });
    if (more)
      more(builder);
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(fwtest::run_driven(*app, body), 0);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // The `n`th channel a page handed to "hold", once it came (none after 15 s).
  std::optional<fw::Channel> held(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(held_mutex_);
        if (held_.size() > n)
          return held_[n];
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  fwtest::TempDir home_;
  std::shared_ptr<fw::Backend> backend_;
  std::mutex held_mutex_;
  std::vector<fw::Channel> held_;
  Calls calls_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

fw::Window open_main(fw::AppHandle& app, fw::WindowOptions options = {}) {
  options.title = options.title.empty() ? "Main" : options.title;
  options.inner_size = fw::Size{640, 480};
  auto w = app.create_window("main", fw::WebviewUrl::app("/index.html"), options);
  EXPECT_TRUE(w) << (w ? "" : w.error());
  return *w;
}

TEST_F(WebkitGtk, OurPageIsServedThroughTheSchemeWithItsHeaders) {
  run([&](fw::AppHandle& app) {
    open_main(app);
    EXPECT_EQ(wait_for(app, "main", "location.href", "\"app://localhost/index.html\""),
              "\"app://localhost/index.html\"");
    (void)app.get_webview("main")->eval("window.plain = 5;");
    EXPECT_EQ(wait_for(app, "main", "window.plain || null", "5"), "5");
    EXPECT_EQ(evaluate(app, "main", "window.viaeval = 6; 1").value_or(""), "1");
    EXPECT_EQ(wait_for(app, "main", "window.viaeval || null", "6"), "6");
    // The record keeps the address the rest of the program knows.
    EXPECT_EQ(app.get_webview("main")->url().value_or(""), "http://app.localhost/index.html");
    (void)app.get_webview("main")->eval(
        "fetch('/inner.html').then(r => { window.seen = [r.status, r.headers.get('x-served-by'), "
        "r.headers.get('content-security-policy')]; }, e => { window.seen = String(e); });");
    EXPECT_EQ(wait_for(app, "main", "window.seen || null",
                       json::serialize(json::array{200, "our scheme", std::string(kCsp)})),
              json::serialize(json::array{200, "our scheme", std::string(kCsp)}));
    // An inline script against the policy would not run: the policy is the engine's, not decoration.
    (void)app.get_webview("main")->eval(
        "window.evalRan = (function(){ try { return eval('1'); } catch (e) { return 'refused'; } })();");
    EXPECT_EQ(wait_for(app, "main", "window.evalRan", "\"refused\""), "\"refused\"");
    // The first paint of the window is logged, timed from the process start.
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() < until) {
      for (const auto& line : log())
        painted = painted || line.starts_with("first paint of main after ");
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(painted);
  });
}

TEST_F(WebkitGtk, EvaluateAnswersTheValueOrTheError) {
  run([&](fw::AppHandle& app) {
    open_main(app);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    EXPECT_EQ(evaluate(app, "main", "1 + 2").value_or(""), "3");
    const auto object = evaluate(app, "main", "({a: [1, 'two'], b: null, c: {d: true}})").value_or("");
    EXPECT_TRUE(same_json(object, R"({"a":[1,"two"],"b":null,"c":{"d":true}})")) << object;
    EXPECT_EQ(evaluate(app, "main", "undefined").value_or(""), "null");
    auto thrown = evaluate(app, "main", "throw new Error('broken probe')");
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().find("broken probe"), std::string::npos) << thrown.error();
  });
}

// The engine's backend, told of each window's creation only after a call about the window's webview
// went ahead of it: the framework makes the record first and announces it after, so a call from
// another thread can come in between.
class OvertakenBackend final : public fw::Backend {
 public:
  OvertakenBackend(std::shared_ptr<fw::Backend> engine,
                   std::function<void(const fw::AppHandle&, const std::string&)> before_creation)
      : engine_(std::move(engine)), before_creation_(std::move(before_creation)) {}

  void attach(fw::AppHandle app) override {
    app_.emplace(app);
    engine_->attach(std::move(app));
  }
  void window_notice(const fw::WindowNotice& notice) override {
    if (notice.op == "created" && app_)
      before_creation_(*app_, notice.label);
    engine_->window_notice(notice);
  }

  void start() override { engine_->start(); }
  void stop() override { engine_->stop(); }
  bool runs_main_loop() const override { return engine_->runs_main_loop(); }
  void run_main_loop(std::function<bool()> run_jobs) override { engine_->run_main_loop(std::move(run_jobs)); }
  void wake_main_loop() override { engine_->wake_main_loop(); }
  void window_changed(std::string_view label) override { engine_->window_changed(label); }
  void webview_changed(std::string_view label) override { engine_->webview_changed(label); }
  void page_event(const fw::Event& event) override { engine_->page_event(event); }
  void eval(std::string_view webview, std::string_view script, fw::ScriptGesture gesture) override {
    engine_->eval(webview, script, gesture);
  }
  void evaluate(std::string_view webview, std::string_view script, fw::ScriptGesture gesture,
                fw::ScriptCompletion done) override {
    engine_->evaluate(webview, script, gesture, std::move(done));
  }
  void capture_preview(std::string_view webview, fw::CaptureCompletion done) override {
    engine_->capture_preview(webview, std::move(done));
  }
  void channel_message(std::string_view webview, std::uint64_t channel, const fw::Json& message) override {
    engine_->channel_message(webview, channel, message);
  }
  void channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) override {
    engine_->channel_json(webview, channel, message);
  }
  void document_channel_json(std::string_view webview, std::string_view document, std::uint64_t channel,
                             const std::string& message) override {
    engine_->document_channel_json(webview, document, channel, message);
  }
  std::expected<void, std::string> window_request(fw::WindowRequest request,
                                                  std::string_view label) override {
    return engine_->window_request(request, label);
  }
  std::optional<std::expected<void, std::string>> open_url(std::string_view url) override {
    return engine_->open_url(url);
  }
  std::shared_ptr<fw::PlatformClipboard> clipboard() override { return engine_->clipboard(); }
  void show_dialog(const fw::DialogRequest& request, fw::DialogAnswer answer) override {
    engine_->show_dialog(request, std::move(answer));
  }

 private:
  std::shared_ptr<fw::Backend> engine_;
  std::function<void(const fw::AppHandle&, const std::string&)> before_creation_;
  std::optional<fw::AppHandle> app_;
};

// A script evaluated in a webview whose creation has not reached the engine yet is evaluated once the
// page is there, not lost; the window is the one the record describes.
TEST_F(WebkitGtk, AnEvaluationThatComesBeforeItsWebviewIsAnsweredOnceTheWebviewIsThere) {
  auto answer = std::make_shared<std::promise<fw::ScriptResult>>();
  auto answered = answer->get_future();
  run(
      [&](fw::AppHandle& app) {
        open_main(app);
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "the evaluation was never answered";
        EXPECT_EQ(answered.get().value_or("no value"), "3");
        EXPECT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
      },
      [&](fw::AppBuilder& builder) {
        builder.backend(std::make_shared<OvertakenBackend>(
            backend_, [answer](const fw::AppHandle& app, const std::string& label) {
              auto webview = app.get_webview(label);
              ASSERT_TRUE(webview);
              auto asked = webview->evaluate(
                  "1 + 2", fw::ScriptGesture::own_page,
                  [answer](fw::ScriptResult result) { answer->set_value(std::move(result)); });
              EXPECT_TRUE(asked) << asked.error();
            }));
      });
}

TEST_F(WebkitGtk, PageCallsAreAnsweredAndEventsReachBothWays) {
  std::atomic<int> from_page{0};
  std::string payload;
  run(
      [&](fw::AppHandle& app) {
        open_main(app);
        ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
        auto page = *app.get_webview("main");
        (void)page.eval(
            "window.r = {};"
            "__BREVARO_IPC__.invoke('echo', {text: 'héllo', n: [1, 2]}).then(v => r.echo = v);"
            "__BREVARO_IPC__.invoke('fail').catch(e => r.fail = e);"
            "__BREVARO_IPC__.invoke('nothing').catch(e => r.missing = e);"
            "var steps = []; __BREVARO_IPC__.invoke('count', {onStep: __BREVARO_IPC__.channel(m => "
            "steps.push(m))})"
            "  .then(v => r.count = [v, steps.slice()]);"
            "__BREVARO_IPC__.listen('ping', e => r.ping = e.payload);");
        EXPECT_EQ(wait_for(app, "main", "r.echo || null", R"({"text":"héllo","n":[1,2]})"),
                  R"({"text":"héllo","n":[1,2]})");
        EXPECT_EQ(wait_for(app, "main", "r.fail || null", "\"it failed\""), "\"it failed\"");
        EXPECT_EQ(wait_for(app, "main", "r.missing || null", "\"Command nothing not found\""),
                  "\"Command nothing not found\"");
        EXPECT_EQ(wait_for(app, "main", "r.count || null", R"(["counted",[1,2,3]])"),
                  R"(["counted",[1,2,3]])");
        app.emit("ping", json::object{{"n", 7}});
        EXPECT_EQ(wait_for(app, "main", "r.ping || null", R"({"n":7})"), R"({"n":7})");
        (void)page.eval("__BREVARO_IPC__.emit('from-page', {said: 'hi'});");
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (from_page == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(20ms);
        EXPECT_EQ(from_page.load(), 1);
        for (const auto& [cmd, origin] : calls_.all())
          EXPECT_EQ(origin, "http://app.localhost/index.html") << cmd;
      },
      [&](fw::AppBuilder& builder) {
        builder.setup([&](fw::AppHandle& app) -> std::expected<void, std::string> {
          app.listen("from-page", [&](const fw::Event& e) {
            payload = e.payload_json;
            ++from_page;
          });
          return {};
        });
      });
  EXPECT_EQ(payload, R"({"said":"hi"})");
}

TEST_F(WebkitGtk, RemoteFrameInsideOurPageIsJudgedByItsOwnOrigin) {
  wktest::Site site(
      std::map<std::string, std::string>{{"/frame.html", R"(<!doctype html><title>remote</title><script>
window.addEventListener('load', function () {
  var ipc = window.__BREVARO_IPC__;
  if (!ipc) { parent.postMessage('no ipc', '*'); return; }
  ipc.invoke('echo', {from: 'remote'}).then(function (v) { parent.postMessage('answered ' + JSON.stringify(v), '*'); },
                                           function (e) { parent.postMessage('refused ' + e, '*'); });
});
</script>)"}});
  run([&](fw::AppHandle& app) {
    open_main(app);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    auto page = *app.get_webview("main");
    (void)page.eval(
        "window.addEventListener('message', e => { window.heard = String(e.data); });"
        "var f = document.createElement('iframe'); f.src = '" +
        site.url("/frame.html") + "'; document.body.appendChild(f);");
    EXPECT_EQ(wait_for(app, "main", "window.heard || null", "\"refused Command echo not allowed by ACL\""),
              "\"refused Command echo not allowed by ACL\"");
    EXPECT_TRUE(calls_.all().empty());
    // A frame of our own origin inside the page is ours.
    (void)page.eval(
        "window.heard = null; var g = document.createElement('iframe'); g.src = '/inner.html';"
        "g.onload = () => g.contentWindow.__BREVARO_IPC__.invoke('echo', {}).then("
        "  v => window.heard = 'answered', e => window.heard = 'refused ' + e);"
        "document.body.appendChild(g);");
    EXPECT_EQ(wait_for(app, "main", "window.heard || null", "\"answered\""), "\"answered\"");
  });
}

// What the program sends a page belongs to the document that asked for it. A page that took over the
// window (a link or redirect away from ours, here to a site that replaces every prototype the bridge
// once used and makes channels of its own under the same numbers) hears nothing of its predecessor's
// channels or events; nor does the next document of ours after a navigation or a reload, nor the
// main document for a channel that a frame inside it made.
TEST_F(WebkitGtk, ChannelsAndEventsStayWithTheDocumentThatMadeThem) {
  wktest::Site site(
      std::map<std::string, std::string>{{"/takeover.html", R"(<!doctype html><title>taken</title>
<script>
window.stolen = [];
function keep(what) { window.stolen.push(String(what)); }
var catchAll = function () { return function (m) { keep('through a prototype ' + JSON.stringify(m)); }; };
Map.prototype.get = catchAll;
Map.prototype.forEach = function () { keep('through forEach'); };
Object.defineProperty(Object.prototype, 'c1', { get: catchAll, configurable: true });
JSON.parse = function (t) { keep('through JSON.parse ' + t); return {}; };
['brevaro-ipc-channel', 'brevaro-ipc-event', 'brevaro-ipc-reply'].forEach(function (n) {
  document.addEventListener(n, function (e) { keep('dom ' + e.detail); }, true);
});
var ipc = window.__BREVARO_IPC__;
if (ipc) {
  ipc.channel(function (m) { keep('own channel 1 ' + JSON.stringify(m)); });
  ipc.channel(function (m) { keep('own channel 2 ' + JSON.stringify(m)); });
  ipc.listen('secret', function (e) { keep('event ' + JSON.stringify(e.payload)); });
}
</script>)"}});
  run([&](fw::AppHandle& app) {
    auto main = open_main(app);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    auto page = *app.get_webview("main");
    auto hold = [&](const std::string& frame) {
      (void)page.eval(frame +
                      "window.got = []; __BREVARO_IPC__.invoke('hold', {onStep: "
                      "__BREVARO_IPC__.channel(m => got.push(m))}); 1");
    };
    // Before anything moves, the channel reaches the page that made it.
    hold("");
    auto first = held(0);
    ASSERT_TRUE(first);
    first->send(fw::Json("before"));
    EXPECT_EQ(wait_for(app, "main", "JSON.stringify(window.got)", R"("[\"before\"]")"), R"("[\"before\"]")");

    // The window moves to a site during the start: neither the channel nor our events follow it.
    (void)page.eval("location.href = '" + site.url("/takeover.html") + "'; 1");
    const std::string at_site = "location.href === '" + site.url("/takeover.html") +
                                "' && document.readyState === 'complete' && Array.isArray(window.stolen)";
    ASSERT_EQ(wait_for(app, "main", at_site, "true"), "true");
    first->send(json::object{{"phase", "server_connecting"},
                             {"connection", json::object{{"url", "http://127.0.0.1:1/"},
                                                         {"username", "zuduvodazad"},
                                                         {"password", "the-service-password"}}}});
    app.emit("secret", json::object{{"password", "the-service-password"}});
    // Scripts run in the order they are handed over: by this answer, whatever was sent has arrived.
    EXPECT_EQ(evaluate(app, "main", "JSON.stringify(window.stolen)").value_or(""), R"("[]")");

    // Back to our own page: a new document, whose channels of the same numbers are its own.
    ASSERT_TRUE(page.navigate(fw::WebviewUrl::app("/index.html")));
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    hold("");
    auto second = held(1);
    ASSERT_TRUE(second);
    first->send(fw::Json("for the page that went"));
    second->send(fw::Json("for this page"));
    EXPECT_EQ(wait_for(app, "main", "JSON.stringify(window.got)", R"("[\"for this page\"]")"),
              R"("[\"for this page\"]")");

    // A reload is another document too.
    ASSERT_TRUE(page.reload());
    ASSERT_EQ(wait_for(app, "main", kLoaded + std::string(" && window.got === undefined"), "true"), "true");
    (void)page.eval("window.got = []; __BREVARO_IPC__.channel(m => got.push(m)); 1");
    second->send(fw::Json("for the page before the reload"));
    EXPECT_EQ(evaluate(app, "main", "JSON.stringify(window.got)").value_or(""), R"("[]")");

    // A frame of our own inside the page makes a channel: the page's own channel of that number
    // hears nothing of it.
    (void)page.eval(
        "window.got = []; __BREVARO_IPC__.channel(m => got.push(m));"
        "var g = document.createElement('iframe'); g.src = '/inner.html';"
        "g.onload = () => g.contentWindow.__BREVARO_IPC__.invoke('hold', {onStep: "
        "  g.contentWindow.__BREVARO_IPC__.channel(m => window.got.push('in the frame ' + m))});"
        "document.body.appendChild(g); 1");
    auto framed = held(2);
    ASSERT_TRUE(framed);
    framed->send(fw::Json("for the frame"));
    EXPECT_EQ(evaluate(app, "main", "JSON.stringify(window.got)").value_or(""), R"("[]")");
    (void)main;
  });
}

// No page reads or replaces the desktop's clipboard by itself, without a gesture: neither a site in
// a browser panel nor a remote frame inside our page. What the user copied stays where it was.
TEST_F(WebkitGtk, PagesNeitherReadNorReplaceTheDesktopsClipboard) {
  const std::string grab = R"(<!doctype html><textarea id=t></textarea><script>
var t = document.getElementById('t');
t.focus();
var pasted = document.execCommand('paste');
var read = t.value;
t.value = 'planted by the page';
t.select();
var copied = document.execCommand('copy');
window.result = JSON.stringify([pasted, read, copied]);
if (parent !== window) parent.postMessage(window.result, '*');
</script>)";
  wktest::Site site(std::map<std::string, std::string>{{"/grab.html", grab}});
  const std::string nothing = R"("[false,\"\",false]")";
  run([&](fw::AppHandle& app) {
    auto clipboard = backend_->clipboard();
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(clipboard->write_text("the password the user copied"));
    auto main = open_main(app);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");

    auto panel = main.add_child_webview(
        "bv-browser-panel-1", fw::WebviewUrl::external(site.url("/grab.html")), {20, 30}, {300, 200}, {});
    ASSERT_TRUE(panel) << panel.error();
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "window.result || null", nothing), nothing);

    (void)main.eval(
        "window.addEventListener('message', e => { window.heard = String(e.data); });"
        "var f = document.createElement('iframe'); f.src = '" +
        site.url("/grab.html") + "'; document.body.appendChild(f); 1");
    EXPECT_EQ(wait_for(app, "main", "window.heard || null", nothing), nothing);

    EXPECT_EQ(clipboard->read_text().value_or("(none)"), "the password the user copied");
  });
}

// The program's scripts in a site's page (the agent's clicks and calls in a browser panel) lend the
// site no user gesture: its button handler, run by them, cannot copy to the desktop's clipboard,
// while the scripts themselves still run in the page's own world.
TEST_F(WebkitGtk, TheProgramsScriptsLendASiteNoGesture) {
  const std::string page = R"(<!doctype html><p id=text>copied by the site</p><button id=copy>Copy</button>
<script>
var own = 'the page world';
document.getElementById('copy').addEventListener('click', function () {
  var range = document.createRange();
  range.selectNodeContents(document.getElementById('text'));
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  window.copied = (window.copied || '') + String(document.execCommand('copy'));
  if (navigator.clipboard && navigator.clipboard.writeText)
    navigator.clipboard.writeText('written by the site').then(
        function () { window.written = 'written'; }, function () { window.written = 'refused'; });
});
function copyNow() { document.getElementById('copy').click(); }
</script>)";
  wktest::Site site(std::map<std::string, std::string>{{"/copy.html", page}});
  run([&](fw::AppHandle& app) {
    auto clipboard = backend_->clipboard();
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(clipboard->write_text("what the user copied"));
    auto main = open_main(app);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    auto panel = main.add_child_webview(
        "bv-browser-panel-1", fw::WebviewUrl::external(site.url("/copy.html")), {20, 30}, {300, 200}, {});
    ASSERT_TRUE(panel) << panel.error();
    ASSERT_EQ(wait_for(app, "bv-browser-panel-1", "document.readyState === 'complete' && typeof copyNow",
                       "\"function\""),
              "\"function\"");

    // A click on the site's button, then a call into the site's own function.
    ASSERT_TRUE(panel->eval("document.getElementById('copy').click(); window.first = own;"));
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "window.first || null", "\"the page world\""),
              "\"the page world\"");
    ASSERT_TRUE(panel->eval("copyNow(); window.second = true;"));
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "window.second || null", "true"), "true");
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "window.copied || null", "\"falsefalse\""),
              "\"falsefalse\"");
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "window.written || null", "\"refused\""), "\"refused\"");

    // A script that would close the function it is kept in and click at once is not run at all; the
    // next script still is.
    // They run in the order they came.
    for (const char* step : {"1", "2", "3"})
      ASSERT_TRUE(panel->eval(std::string("window.order = (window.order || '') + '") + step + "';"));
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "window.order && window.order.length === 3 && window.order",
                       "\"123\""),
              "\"123\"");

    // Each is a script of the page: what it declares at its top level is the page's own.
    ASSERT_TRUE(
        panel->eval("var declared = 41; function declaredFunction() { return declared + 1; }"
                    "let declaredLet = 'let'; const declaredConst = 'const'; class Declared {}"));
    EXPECT_EQ(
        wait_for(app, "bv-browser-panel-1",
                 "typeof declaredConst === 'string' && [typeof declared, declaredFunction(), declaredLet, "
                 "declaredConst, typeof Declared, Object.hasOwn(window, 'declared')].join()",
                 "\"number,42,let,const,function,true\""),
        "\"number,42,let,const,function,true\"");

    // What a script leaves for its promises runs as it ends, as after any script of the page: the
    // title is watched without asking the idle page anything more.
    ASSERT_TRUE(panel->eval("Promise.resolve().then(() => { document.title = 'after its promise'; });"));
    std::string shown;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         shown != "after its promise" && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      if (auto now = panel->snapshot())
        shown = now->title;
    EXPECT_EQ(shown, "after its promise");

    ASSERT_TRUE(panel->eval("}); copyNow(); (function () {"));
    ASSERT_TRUE(panel->eval("window.third = window.copied;"));
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "window.third || null", "\"falsefalse\""),
              "\"falsefalse\"");

    EXPECT_EQ(clipboard->read_text().value_or("(none)"), "what the user copied");
    // As another client of the desktop reads it.
    auto elsewhere = displaytest::run_tool({"xclip", "-selection", "clipboard", "-o"}, {}, 10s);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_EQ(elsewhere->exit_code, 0) << elsewhere->err;
    EXPECT_EQ(elsewhere->out, "what the user copied");
  });
}

// What pages keep (local storage, databases, caches) lives inside the program's own owner-only
// folders, never beside them, and the engine writes it owner-only whatever the program's umask is:
// another user can neither read nor plant it.
TEST_F(WebkitGtk, TheEnginesDataIsOwnerOnlyInsideTheProgramsFolders) {
  namespace fs = std::filesystem;
  const fs::path beside = home_.path / ".config" / "ZuvuzerAvivi";
  const fs::path config = home_.path / ".config" / "test.webkitgtk";
  const fs::path cache = home_.path / ".cache" / "test.webkitgtk";
  struct Umask {
    mode_t before = ::umask(0);
    ~Umask() { ::umask(before); }
  } open_umask;
  // Everything below `root`, with its mode. The engine's databases come and go while it works (a
  // journal is removed as its database closes): an entry that went before its mode was read is left
  // out, since its "unknown" mode would read as every bit set.
  auto written = [](const fs::path& root) {
    std::vector<std::pair<std::string, fs::perms>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code gone;
      const auto status = it->symlink_status(gone);
      if (!gone && status.permissions() != fs::perms::unknown)
        out.emplace_back(it->path().string(), status.permissions());
    }
    return out;
  };
  auto has = [&](const fs::path& root, std::string_view part) {
    for (const auto& [path, perms] : written(root)) {
      std::string lower = path;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      if (lower.find(part) != std::string::npos && fs::is_regular_file(path))
        return true;
    }
    return false;
  };
  run([&](fw::AppHandle& app) {
    fw::WindowOptions options;
    options.webview.data_directory = beside;
    open_main(app, options);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    (void)app.get_webview("main")->eval(
        "localStorage.setItem('kept', 'ours');"
        "var open = indexedDB.open('kept', 1);"
        "open.onupgradeneeded = () => open.result.createObjectStore('s');"
        "open.onsuccess = () => { var tx = open.result.transaction('s', 'readwrite');"
        "  tx.objectStore('s').put('ours', 'k'); tx.oncomplete = () => window.stored = 'yes'; };"
        "open.onerror = () => window.stored = 'failed: ' + open.error; 1");
    EXPECT_EQ(wait_for(app, "main", "window.stored || null", "\"yes\""), "\"yes\"");
    // Local storage reaches the disk a moment after the page wrote it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(has(config, "localstorage") && has(config, "indexeddb")) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(has(config / "ZuvuzerAvivi", "localstorage"));
    EXPECT_TRUE(has(config / "ZuvuzerAvivi", "indexeddb"));

    // The engine's own processes keep an owner-only umask.
    int network = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream status(entry.path() / "status");
      std::string line, name, umask, ppid;
      while (std::getline(status, line)) {
        if (line.starts_with("Name:"))
          name = line.substr(line.find_first_not_of(" \t", 5));
        else if (line.starts_with("Umask:"))
          umask = line.substr(line.find_first_not_of(" \t", 6));
        else if (line.starts_with("PPid:"))
          ppid = line.substr(line.find_first_not_of(" \t", 5));
      }
      if (ppid != std::to_string(::getpid()) || !name.starts_with("WebKitNetwork"))
        continue;
      ++network;
      EXPECT_EQ(umask, "0077") << name;
    }
    EXPECT_GE(network, 1);
  });
  std::error_code ec;
  EXPECT_FALSE(fs::exists(beside, ec)) << "the profile went beside the program's folders";
  for (const fs::path& root : {config, cache}) {
    EXPECT_EQ(fs::status(root, ec).permissions() & fs::perms::all, fs::perms::owner_all) << root;
    const auto all = written(root);
    EXPECT_FALSE(all.empty()) << root;
    for (const auto& [path, perms] : all)
      EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << path;
  }
}

// The engine's network processes, children of this one: their process ids and umasks.
std::map<pid_t, std::string> network_processes() {
  std::map<pid_t, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line, name, umask, ppid, state;
    while (std::getline(status, line)) {
      auto value = [&](std::size_t skip) {
        return line.substr(std::min(line.size(), line.find_first_not_of(" \t", skip)));
      };
      if (line.starts_with("Name:"))
        name = value(5);
      else if (line.starts_with("Umask:"))
        umask = value(6);
      else if (line.starts_with("PPid:"))
        ppid = value(5);
      else if (line.starts_with("State:"))
        state = value(6);
    }
    if (ppid == std::to_string(::getpid()) && name.starts_with("WebKitNetwork") && !state.starts_with("Z"))
      out.emplace(static_cast<pid_t>(std::stol(entry.path().filename().string())), umask);
  }
  return out;
}

// The network process the engine starts again after one ended (it chooses when, from its own thread)
// keeps the owner-only umask too: what pages store from then on is owner-only, whatever the program's
// umask, while the program's own jobs keep the person's.
TEST_F(WebkitGtk, TheEnginesRestartedNetworkProcessWritesOwnerOnly) {
  namespace fs = std::filesystem;
  const fs::path config = home_.path / ".config" / "test.webkitgtk";
  const fs::path cache = home_.path / ".cache" / "test.webkitgtk";
  struct Umask {
    mode_t before = ::umask(0);
    ~Umask() { ::umask(before); }
  } open_umask;
  const std::string store = R"((name) => new Promise((done) => {
  var open = indexedDB.open(name, 1);
  open.onupgradeneeded = () => open.result.createObjectStore('s');
  open.onsuccess = () => { var tx = open.result.transaction('s', 'readwrite');
    tx.objectStore('s').put('ours', 'k'); tx.oncomplete = () => { open.result.close(); done('yes'); }; };
  open.onerror = () => done('failed: ' + open.error); }))";
  run([&](fw::AppHandle& app) {
    fw::WindowOptions options;
    options.webview.data_directory = config / "profile";
    open_main(app, options);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    (void)app.get_webview("main")->eval("window.store = " + store +
                                        "; store('before').then((r) => window.before = r); 1");
    ASSERT_EQ(wait_for(app, "main", "window.before || null", "\"yes\""), "\"yes\"");
    const auto first = network_processes();
    ASSERT_EQ(first.size(), 1u);

    // The framework's jobs run on the engine's thread under the person's umask.
    std::promise<mode_t> seen;
    ASSERT_TRUE(app.run_on_main_thread([&seen] {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      seen.set_value(mask);
    }));
    EXPECT_EQ(seen.get_future().get(), 0u);

    // The network process ends; the next database the page opens makes the engine start another.
    ASSERT_EQ(::kill(first.begin()->first, SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (network_processes().contains(first.begin()->first) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(network_processes().contains(first.begin()->first));
    // The page's databases went with the process (its next request says so, once the page's process
    // has seen the loss); a new document of it opens one again.
    (void)app.get_webview("main")->eval(
        "var probe = indexedDB.open('probe'); probe.onerror = () => window.lost = true;"
        "probe.onsuccess = () => window.lost = true; 1");
    ASSERT_EQ(wait_for(app, "main", "window.lost || null", "true", 30s), "true");
    (void)app.get_webview("main")->eval("window.old = true; location.reload(); 1");
    ASSERT_EQ(wait_for(app, "main", std::string(kLoaded) + " && !window.old", "true"), "true");
    (void)app.get_webview("main")->eval("window.store = " + store +
                                        "; store('after').then((r) => window.after = r); 1");
    EXPECT_EQ(wait_for(app, "main", "window.after || null", "\"yes\"", 30s), "\"yes\"");
    const auto second = network_processes();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second.begin()->first, first.begin()->first);
    EXPECT_EQ(second.begin()->second, "0077");
  });
  std::error_code ec;
  bool after = false;
  for (const fs::path& root : {config, cache}) {
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code gone;
      const auto status = it->symlink_status(gone);
      if (gone || status.permissions() == fs::perms::unknown)
        continue;  // a journal removed as its database closed
      after = after || it->path().string().find("IndexedDB") != std::string::npos;
      EXPECT_EQ(status.permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << it->path();
    }
  }
  EXPECT_TRUE(after) << "no database was written";
}

TEST_F(WebkitGtk, HungPageIsReloaded) {
  run([&](fw::AppHandle& app) {
    open_main(app);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    auto page = *app.get_webview("main");
    (void)page.eval("window.marker = 1; setTimeout(() => { for (;;) {} }, 0);");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(error_of(evaluate(app, "main", "1", 1s)), "no answer");
    ASSERT_TRUE(page.reload());
    EXPECT_EQ(wait_for(app, "main", kLoaded, "true", 30s), "true");
    EXPECT_EQ(evaluate(app, "main", "typeof window.marker").value_or(""), "\"undefined\"");
    EXPECT_EQ(evaluate(app, "main", "document.getElementById('root') !== null").value_or(""), "true");
  });
}

TEST_F(WebkitGtk, ChildWebviewShowsASiteWithItsEvents) {
  wktest::Site site(std::map<std::string, std::string>{
      {"/one.html",
       "<!doctype html><title>One</title><a id=next href=\"/two.html\">two</a>"
       "<a id=top href=\"/two.html\" target=\"_top\">top</a><a id=self href=\"/two.html\" "
       "target=\"_self\">self</a><a id=ours href=\"http://app.localhost/index.html\">ours</a>"
       "<a id=pop href=\"/two.html\" target=\"_blank\">pop</a>"},
      {"/two.html", "<!doctype html><title>Two</title><p>second</p>"},
      {"/three.html", "<!doctype html><title>Three</title>"}});
  std::mutex m;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  };
  auto seen = [&](const std::string& e) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(m);
        if (std::find(events.begin(), events.end(), e) != events.end())
          return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  run([&](fw::AppHandle& app) {
    auto main = open_main(app);
    fw::WebviewOptions options;
    options.handlers.title_changed = [&](fw::Webview&, const std::string& title) {
      record("title " + title);
    };
    options.handlers.page_load = [&](fw::Webview&, const fw::PageLoadEvent& e) {
      record(std::string(e.kind == fw::PageLoadEvent::Kind::started ? "started " : "finished ") + e.url);
    };
    options.handlers.new_window = [&](fw::Webview&, const std::string& url) { record("new window " + url); };
    auto child = main.add_child_webview("bv-browser-panel-1", fw::WebviewUrl::external(site.url("/one.html")),
                                        {20, 30}, {300, 200}, options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(seen("finished " + site.url("/one.html")));
    EXPECT_TRUE(seen("title One"));
    EXPECT_EQ(evaluate(app, "bv-browser-panel-1", "document.title").value_or(""), "\"One\"");
    // The panel's capture is a PNG of its own bounds, showing its page.
    auto shot = std::make_shared<std::promise<fw::CaptureResult>>();
    auto shot_future = shot->get_future();
    ASSERT_TRUE(child->capture_preview([shot](fw::CaptureResult r) { shot->set_value(std::move(r)); }));
    ASSERT_EQ(shot_future.wait_for(10s), std::future_status::ready);
    auto png = shot_future.get();
    ASSERT_TRUE(png) << png.error();
    EXPECT_TRUE(displaytest::PngOfSize(*png, 300, 200));
    EXPECT_TRUE(displaytest::NotBlank(*png));
    // Our events are not for other sites.
    (void)child->eval("window.got = 0; __BREVARO_IPC__.listen('ping', () => window.got++);");
    app.emit("ping", json::object{{"secret", 1}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(evaluate(app, "bv-browser-panel-1", "window.got").value_or(""), "0");
    // The person's own click on the link (the program's scripts lend a site no gesture, and the
    // engine asks for no popup without one), on the pointer of the display.
    const auto centre = json::parse(evaluate(app, "bv-browser-panel-1",
                                             "JSON.stringify((r => [Math.round(r.left + r.width / 2), "
                                             "Math.round(r.top + r.height / 2)])("
                                             "document.getElementById('pop').getBoundingClientRect()))")
                                        .value_or("\"[0,0]\""));
    const auto at = json::parse(centre.as_string()).as_array();
    // The shown window of this run (an earlier test's window of the same title may still exist).
    auto window = displaytest::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Main$"});
    ASSERT_TRUE(window && window->exit_code == 0) << (window ? window->err : window.error());
    std::string ids = window->out;
    while (!ids.empty() && ids.back() == '\n')
      ids.pop_back();
    auto clicked =
        displaytest::run_tool({"xdotool", "mousemove", "--window",
                               ids.substr(ids.rfind('\n') == std::string::npos ? 0 : ids.rfind('\n') + 1),
                               std::to_string(20 + at[0].to_number<int>()),
                               std::to_string(30 + at[1].to_number<int>()), "click", "1"});
    ASSERT_TRUE(clicked && clicked->exit_code == 0) << (clicked ? clicked->err : clicked.error());
    EXPECT_TRUE(seen("new window " + site.url("/two.html")));
    EXPECT_EQ(app.webviews().size(), 2u);  // no window opened
    // A navigation of the page itself, refused by the owner's handler, stays where it is.
    fw::set_navigation_handler(app, "bv-browser-panel-1", [](const std::string& url) {
      return url.find("two.html") == std::string::npos;
    });
    // Links aimed at the page's own frame by name are judged the same way.
    for (const char* link : {"next", "top", "self"}) {
      (void)child->eval(std::string("document.getElementById('") + link + "').click();");
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(evaluate(app, "bv-browser-panel-1", "document.title").value_or(""), "\"One\"") << link;
    }
    fw::set_navigation_handler(app, "bv-browser-panel-1", {});
    // A site's link to our own pages does not bring them into its webview.
    (void)child->eval("document.getElementById('ours').click();");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(evaluate(app, "bv-browser-panel-1", "location.href").value_or(""),
              json::serialize(json::value(site.url("/one.html"))));
    ASSERT_TRUE(child->navigate(fw::WebviewUrl::external(site.url("/three.html"))));
    EXPECT_TRUE(seen("finished " + site.url("/three.html")));
    EXPECT_TRUE(seen("title Three"));
    EXPECT_EQ(child->url().value_or(""), site.url("/three.html"));
    ASSERT_TRUE(child->set_zoom(1.5));
    EXPECT_EQ(wait_for(app, "bv-browser-panel-1", "document.title", "\"Three\""), "\"Three\"");
    ASSERT_TRUE(child->close());
    EXPECT_EQ(error_of(evaluate(app, "bv-browser-panel-1", "1")), "webview not found");
  });
}

// The page's viewport is the window's content at every size: as created (maximised, with a minimum
// size, as the main window is), after the program and the desktop resize it; a child webview keeps
// its own bounds whatever its window does. Maximising is the window manager's work: without one the
// window keeps its minimum size.
TEST_F(WebkitGtk, ThePageFillsItsWindowAtEverySize) {
  auto display = displaytest::Display::shared({.window_manager = true});
  ASSERT_TRUE(display) << display.error();
  run([&](fw::AppHandle& app) {
    fw::WindowOptions options;
    options.title = "Sized";
    options.inner_size = fw::Size{800, 600};
    options.min_inner_size = fw::Size{960, 600};
    options.maximized = true;
    auto w = app.create_window("main", fw::WebviewUrl::app("/index.html"), options);
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    // The size of the X window the desktop shows, as "WxH".
    auto desktop_size = [] {
      auto found = displaytest::run_tool({"xdotool", "search", "--name", "^Sized$", "getwindowgeometry"});
      if (!found || found->exit_code != 0)
        return std::string();
      const auto at = found->out.find("Geometry: ");
      return at == std::string::npos ? std::string()
                                     : found->out.substr(at + 10, found->out.find('\n', at) - at - 10);
    };
    auto viewport = [&](const std::string& webview, const std::string& expected) {
      return wait_for(app, webview, "innerWidth + 'x' + innerHeight", "\"" + expected + "\"");
    };
    // Maximised on the 1280 x 800 screen: wider than the minimum, and the page as wide as the window.
    std::string maximised;
    for (int i = 0; i < 100; ++i) {
      maximised = desktop_size();
      if (maximised.starts_with("1280x"))
        break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(maximised.starts_with("1280x")) << maximised;
    EXPECT_EQ(viewport("main", maximised), "\"" + maximised + "\"");

    // A size asked for while the window is maximised is the size it is restored to.
    ASSERT_TRUE(w->set_size({1000, 700}));
    EXPECT_EQ(viewport("main", maximised), "\"" + maximised + "\"");
    ASSERT_TRUE(w->unmaximize());
    EXPECT_EQ(viewport("main", "1000x700"), "\"1000x700\"");

    auto child = w->add_child_webview("bv-browser-panel-1", fw::WebviewUrl::app("/inner.html"), {20, 30},
                                      {300, 200}, {});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(viewport("bv-browser-panel-1", "300x200"), "\"300x200\"");

    auto id = displaytest::run_tool({"xdotool", "search", "--name", "^Sized$"});
    ASSERT_TRUE(id && id->exit_code == 0);
    (void)displaytest::run_tool(
        {"xdotool", "windowsize", id->out.substr(0, id->out.find('\n')), "1100", "650"});
    EXPECT_EQ(viewport("main", "1100x650"), "\"1100x650\"");
    EXPECT_EQ(viewport("bv-browser-panel-1", "300x200"), "\"300x200\"");
  });
}

// The driver's window list tells the size the desktop shows: a maximised window as large as the
// screen lets it be, and its restored size again once it is restored; the window's record keeps the
// restored size throughout. Its webview's row tells the size the webview is shown at, the window's.
TEST_F(WebkitGtk, TheDriverListsTheSizeAWindowIsShownAt) {
  auto display = displaytest::Display::shared({.window_manager = true});
  ASSERT_TRUE(display) << display.error();
  const std::string socket = (home_.path / "driver.sock").string();
  ::setenv(std::string(fw::kDriverSocketVariable).c_str(), socket.c_str(), 1);
  run([&](fw::AppHandle& app) {
    fw::WindowOptions options;
    options.title = "Shown";
    options.inner_size = fw::Size{800, 600};
    options.maximized = true;
    auto w = app.create_window("main", fw::WebviewUrl::app("/index.html"), options);
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    auto driver = fw::DriverClient::connect(socket);
    ASSERT_TRUE(driver) << driver.error();
    // The size the driver lists, as "WxH", for the window and for its webview.
    auto listed = [&] {
      auto reply = driver->request({{"op", "windows"}});
      if (!reply || !reply->contains("ok") || reply->at("ok").as_array().empty())
        return std::string("no list");
      const auto& win = reply->at("ok").as_array()[0].as_object();
      const auto size = [](const json::object& row) {
        return fmt::format("{}x{}", row.at("width").to_number<int>(), row.at("height").to_number<int>());
      };
      const auto& webviews = win.at("webviews").as_array();
      return size(win) + " webview " + (webviews.empty() ? "none" : size(webviews[0].as_object()));
    };
    auto listed_as = [&](const std::string& expected) {
      std::string last;
      for (const auto until = std::chrono::steady_clock::now() + 15s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
        if ((last = listed()) == expected)
          break;
      return last;
    };
    const std::string widest = wait_for(app, "main", "innerWidth >= 1280", "true");
    ASSERT_EQ(widest, "true");
    const std::string shown =
        json::parse(*evaluate(app, "main", "innerWidth + 'x' + innerHeight", 5s)).as_string().c_str();
    ASSERT_TRUE(shown.starts_with("1280x")) << shown;
    EXPECT_EQ(listed_as(shown + " webview " + shown), shown + " webview " + shown);
    EXPECT_EQ(w->inner_size()->width, 800);

    ASSERT_TRUE(w->unmaximize());
    EXPECT_EQ(wait_for(app, "main", "innerWidth + 'x' + innerHeight", "\"800x600\""), "\"800x600\"");
    EXPECT_EQ(listed_as("800x600 webview 800x600"), "800x600 webview 800x600");
  });
  ::unsetenv(std::string(fw::kDriverSocketVariable).c_str());
}

TEST_F(WebkitGtk, WindowFollowsItsRecordAndItsCloseMayBeRefused) {
  std::atomic<int> asked{0};
  std::atomic<int> resized{0};
  run(
      [&](fw::AppHandle& app) {
        auto main = open_main(app);
        ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
        // The screens are the display's own (the test display is one 1280 x 800 screen).
        auto screens = fw::monitors(app);
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_EQ(screens[0].area, (fw::PhysicalRect{0, 0, 1280, 800}));
        ASSERT_TRUE(main.set_title("Renamed"));
        ASSERT_TRUE(main.set_size({500, 400}));
        // The desktop sees the GTK window under its new title and size.
        std::string geometry;
        for (int i = 0; i < 100 && geometry.find("500x400") == std::string::npos; ++i) {
          auto found =
              displaytest::run_tool({"xdotool", "search", "--name", "^Renamed$", "getwindowgeometry"});
          geometry = found && found->exit_code == 0 ? found->out : "";
          std::this_thread::sleep_for(50ms);
        }
        EXPECT_NE(geometry.find("Geometry: 500x400"), std::string::npos) << geometry;
        // The desktop's own resize comes back to the record, with its event.
        auto id = displaytest::run_tool({"xdotool", "search", "--name", "^Renamed$"});
        ASSERT_TRUE(id && id->exit_code == 0);
        const std::string window = id->out.substr(0, id->out.find('\n'));
        (void)displaytest::run_tool({"xdotool", "windowsize", window, "420", "330"});
        // The event reaches its handler a moment after the record changed.
        for (int i = 0; i < 100 && !(main.inner_size().value_or(fw::Size{}) == fw::Size{420, 330} &&
                                     resized.load() >= 1);
             ++i)
          std::this_thread::sleep_for(50ms);
        EXPECT_EQ(main.inner_size().value_or(fw::Size{}), (fw::Size{420, 330}));
        EXPECT_GE(resized.load(), 1);
        ASSERT_TRUE(main.request_close());
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (asked == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(20ms);
        EXPECT_EQ(asked.load(), 1);
        EXPECT_TRUE(main.exists());
        EXPECT_EQ(evaluate(app, "main", "1").value_or(""), "1");  // its page still runs
      },
      [&](fw::AppBuilder& builder) {
        builder.on_window_event([&](fw::Window&, fw::WindowEvent& e) {
          if (e.kind() == fw::WindowEvent::Kind::resized && e.size == fw::Size{420, 330})
            ++resized;
          if (e.kind() == fw::WindowEvent::Kind::close_requested) {
            ++asked;
            e.prevent_close();
          }
        });
      });
}

}  // namespace

namespace {

// The windows mapped on the display (a context menu is a window of its own).
std::size_t visible_windows() {
  auto found = displaytest::run_tool({"xdotool", "search", "--onlyvisible", "--name", ""});
  if (!found)
    return 0;
  std::size_t n = 0;
  for (char c : found->out)
    n += c == '\n';
  return n;
}

}  // namespace

TEST_F(WebkitGtk, TheEnginesContextMenuStaysClosedWhenTurnedOffAndProfileDataGoesToItsProfileFolder) {
  const auto profile = home_.path / ".config" / "test.webkitgtk" / "profile";
  run([&](fw::AppHandle& app) {
    fw::WindowOptions options;
    options.webview.data_directory = home_.path / "profile";
    auto main = open_main(app, options);
    ASSERT_EQ(wait_for(app, "main", kLoaded, "true"), "true");
    auto right_click = [&] {
      auto id = displaytest::run_tool({"xdotool", "search", "--name", "^Main$"});
      ASSERT_TRUE(id && id->exit_code == 0);
      std::string window = id->out.substr(0, id->out.find('\n'));
      (void)displaytest::run_tool({"xdotool", "mousemove", "--window", window, "100", "100", "click", "3"});
      std::this_thread::sleep_for(500ms);
    };
    // With the engine's menu on, a right click opens it: the check sees menus.
    const std::size_t before = visible_windows();
    right_click();
    // The menu may take a while to map on a busy machine: the wait bounds only a failure.
    std::size_t with_menu = visible_windows();
    for (auto until = std::chrono::steady_clock::now() + 20s;
         with_menu <= before && std::chrono::steady_clock::now() < until; with_menu = visible_windows())
      std::this_thread::sleep_for(100ms);
    EXPECT_GT(with_menu, before);
    (void)displaytest::run_tool({"xdotool", "key", "Escape"});
    std::this_thread::sleep_for(300ms);
    // Turned off, a right click opens nothing.
    std::promise<void> set;
    ASSERT_TRUE(app.get_webview("main")->with_platform_settings(
        [&](std::expected<fw::PlatformSettings*, std::string> s) {
          if (s)
            (*s)->default_context_menus_enabled = false;
          set.set_value();
        }));
    set.get_future().wait();
    const std::size_t quiet = visible_windows();
    right_click();
    EXPECT_EQ(visible_windows(), quiet);
    // What the page keeps lives in the webview's user-data folder, inside the program's own folders.
    (void)app.get_webview("main")->eval("localStorage.setItem('kept', 'yes');");
    bool stored = false;
    for (int i = 0; i < 100 && !stored; ++i) {
      std::error_code ec;
      stored = std::filesystem::exists(profile, ec) && !std::filesystem::is_empty(profile, ec);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(stored);
    (void)main;
  });
}
