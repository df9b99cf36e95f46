#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/panic.hpp"
#include "framework/app.hpp"
#include "framework/backend_host.hpp"
#include "framework/main_thread.hpp"
#include "framework/main_thread_task.hpp"
#include "framework/monitors.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"

namespace {

using namespace framework;
using fwtest::eventually;
using fwtest::Running;
namespace json = boost::json;

App build(AppBuilder builder = {}, Context ctx = {}) {
  builder.env(fwtest::env_of({{"HOME", "/home/test"}}));
  auto app = builder.build(std::move(ctx));
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
  return std::move(*app);
}

// ---------------------------------------------------------------------------------------------------
// Managed state

struct Counter {
  int value;
};
struct Recorder {
  std::shared_ptr<std::vector<std::string>> log;
  std::string name;
  ~Recorder() {
    if (log)
      log->push_back(name);
  }
};

TEST(State, FirstRegistrationWinsAndMissingStateIsNullOrAPanic) {
  StateRegistry states;
  EXPECT_EQ(states.try_state<Counter>(), nullptr);
  EXPECT_THROW((void)states.state<Counter>(), base::Panic);
  EXPECT_TRUE(states.manage(Counter{1}));
  EXPECT_FALSE(states.manage(Counter{2}));
  EXPECT_FALSE(states.manage_with<Counter>(3));
  EXPECT_EQ(states.state<Counter>().value, 1);
  // The reference stays put: later registrations of other types do not move it.
  const auto first = states.try_state<Counter>();
  EXPECT_TRUE(states.manage(std::string("other")));
  EXPECT_EQ(states.try_state<Counter>(), first);
}

TEST(State, DroppedAtExitNewestFirstAndRefusedAfterwards) {
  auto log = std::make_shared<std::vector<std::string>>();
  AppBuilder builder;
  builder.manage(Counter{7});
  App app = build(std::move(builder));
  AppHandle h = app.handle();
  EXPECT_EQ(h.state<Counter>().value, 7);
  EXPECT_FALSE(h.manage(Counter{8})) << "a state given to the builder counts as the first registration";
  {
    Running run(std::move(app), [log](AppHandle& a, RunEvent& e) {
      if (e.kind() == RunEvent::Kind::ready) {
        a.manage_with<Recorder>(Recorder{log, "first"});
        a.manage(std::make_shared<int>(0));
        a.manage_with<std::pair<int, Recorder>>(1, Recorder{log, "second"});
        log->clear();  // the temporaries above logged on their way
      }
      if (e.kind() == RunEvent::Kind::exit) {
        // States are still there when the exit event runs.
        EXPECT_NE(a.try_state<Recorder>(), nullptr);
      }
    });
    h.exit(0);
    EXPECT_EQ(run.wait(), 0);
  }
  EXPECT_EQ(*log, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(h.try_state<Counter>(), nullptr);
  EXPECT_FALSE(h.manage(Counter{9}));
}

// ---------------------------------------------------------------------------------------------------
// Main-thread jobs

TEST(MainThread, JobsFromManyThreadsRunOnTheMainThreadInPostingOrder) {
  Running run(build());
  std::thread::id main_id = *call_on_main_thread(run.handle, [] { return std::this_thread::get_id(); });
  EXPECT_NE(main_id, std::this_thread::get_id());

  std::mutex m;
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> posters;
  std::atomic<bool> all_on_main{true};
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(run.handle.run_on_main_thread([&, t, i] {
          if (!run.handle.is_main_thread())
            all_on_main = false;
          std::lock_guard lock(m);
          seen.emplace_back(t, i);
        }));
    });
  for (auto& p : posters)
    p.join();
  ASSERT_TRUE(call_on_main_thread(run.handle, [] {}));
  EXPECT_TRUE(all_on_main);
  ASSERT_EQ(seen.size(), 800u);
  std::vector<int> last(4, -1);
  for (auto [t, i] : seen) {
    EXPECT_EQ(i, last[t] + 1) << "jobs of one thread ran out of order";
    last[t] = i;
  }
}

TEST(MainThread, AnswersComeBackToBlockingAndAsyncCallers) {
  Running run(build());
  auto v = call_on_main_thread(run.handle, [] { return 41 + 1; });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);

  runtime::Runtime rt;
  AppHandle h = run.handle;
  auto handle = runtime::spawn(rt, [](AppHandle h) -> runtime::Task<int> {
    // A named job, not a temporary inside the co_await expression: GCC 12 destroys such
    // temporaries twice.
    auto job = [h] { return h.is_main_thread() ? 7 : -1; };
    auto r = co_await on_main_thread(h, std::move(job));
    co_return r ? *r : -2;
  }(h));
  auto got = handle.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

TEST(MainThread, QueuedJobsAreDroppedAtExitAndLaterPostsFail) {
  Running run(build());
  AppHandle h = run.handle;
  std::promise<void> promise;
  auto future = promise.get_future();
  std::atomic<bool> ran{false};
  std::expected<void, MainThreadError> queued;
  ASSERT_TRUE(h.run_on_main_thread([&] {
    h.exit(0);  // decided at once on the main thread: the loop ends after this job
    queued = h.run_on_main_thread([&, p = std::move(promise)]() mutable {
      ran = true;
      p.set_value();
    });
  }));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(queued) << "the loop was still running when the job was queued";
  EXPECT_THROW(future.get(), std::future_error) << "dropping the job must close its answer";
  EXPECT_FALSE(ran);

  auto late = h.run_on_main_thread([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), MainThreadError::loop_ended);
  auto answer = call_on_main_thread(h, [] { return 1; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), MainThreadError::loop_ended);

  runtime::Runtime rt;
  auto task = runtime::spawn(rt, [](AppHandle h) -> runtime::Task<bool> {
    auto r = co_await on_main_thread(h, [] {});
    co_return !r && r.error() == MainThreadError::loop_ended;
  }(h));
  EXPECT_TRUE(*task.wait());
}

TEST(MainThread, AnAsyncCallerSeesItsJobDropped) {
  runtime::Runtime rt;
  App app = build();
  AppHandle h = app.handle();
  std::promise<void> inside;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  // The first job holds the main thread until the coroutine's job is queued behind it.
  ASSERT_TRUE(h.run_on_main_thread([&, release_f] {
    inside.set_value();
    release_f.wait();
    h.exit(0);
  }));
  std::promise<int> code;
  std::thread main([&] { code.set_value(app.run_return()); });
  inside.get_future().wait();
  auto task = runtime::spawn(rt, [](AppHandle h) -> runtime::Task<int> {
    auto r = co_await on_main_thread(h, [] { return 1; });
    co_return r ? 1 : (r.error() == MainThreadError::dropped ? 2 : 3);
  }(h));
  EXPECT_TRUE(eventually([&] { return h.queued_main_thread_jobs() == 1; }));  // the coroutine's job
  release.set_value();
  main.join();
  EXPECT_EQ(code.get_future().get(), 0);
  EXPECT_EQ(*task.wait(), 2);
}

// A blocking caller hears of its job whatever becomes of it: a function that throws, a move-only
// answer, and a job the loop drops at exit while the caller waits for it.
TEST(MainThread, ABlockingCallerHearsOfAThrowingFunctionAndADroppedJob) {
  {
    Running run(build());
    auto thrown = call_on_main_thread(run.handle, []() -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), MainThreadError::dropped);
    auto moved = call_on_main_thread(run.handle, [] { return std::make_unique<int>(7); });
    ASSERT_TRUE(moved) << "the loop goes on after a job that threw";
    EXPECT_EQ(**moved, 7);
  }

  App app = build();
  AppHandle h = app.handle();
  std::promise<void> inside;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  ASSERT_TRUE(h.run_on_main_thread([&, release_f] {
    inside.set_value();
    release_f.wait();
    h.exit(0);
  }));
  std::promise<int> code;
  std::thread main([&] { code.set_value(app.run_return()); });
  inside.get_future().wait();
  std::promise<std::expected<int, MainThreadError>> answer;
  std::thread caller([&] { answer.set_value(call_on_main_thread(h, [] { return 1; })); });
  EXPECT_TRUE(eventually([&] { return h.queued_main_thread_jobs() == 1; }));  // the caller's job
  release.set_value();
  main.join();
  caller.join();
  EXPECT_EQ(code.get_future().get(), 0);
  auto r = answer.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MainThreadError::dropped);
}

// ---------------------------------------------------------------------------------------------------
// Run loop, exit and restart

TEST(RunLoop, SetupRunsOnceOnTheMainThreadBeforeAnyJob) {
  std::vector<std::string> order;
  AppBuilder b;
  b.setup([&](AppHandle& a) -> std::expected<void, std::string> {
    order.push_back(a.is_main_thread() ? "setup on main" : "setup elsewhere");
    return {};
  });
  App app = build(std::move(b));
  ASSERT_TRUE(app.handle().run_on_main_thread([&] { order.push_back("job"); }));
  Running run(std::move(app), [&](AppHandle&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::ready)
      order.push_back("ready");
  });
  run.handle.exit(0);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"setup on main", "ready", "job"}));
}

TEST(RunLoop, AFailedSetupEndsTheRunWithCodeOne) {
  AppBuilder b;
  b.setup([](AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no log folder"); });
  App app = build(std::move(b));
  EXPECT_EQ(app.run_return(), 1);
}

TEST(RunLoop, ExitRequestsCarryTheirCodeAndCanBePrevented) {
  std::mutex m;
  std::vector<std::optional<int>> requested;
  std::atomic<int> prevent{2};
  std::optional<int> exit_code;
  Running run(build(), [&](AppHandle&, RunEvent& e) {
    std::lock_guard lock(m);
    if (e.kind() == RunEvent::Kind::exit_requested) {
      requested.push_back(e.code());
      if (prevent-- > 0)
        e.prevent_exit();
    }
    if (e.kind() == RunEvent::Kind::exit)
      exit_code = e.code();
  });
  run.handle.request_quit();
  run.handle.exit(5);
  ASSERT_TRUE(call_on_main_thread(run.handle, [] {})) << "still running after two prevented requests";
  run.handle.exit(3);
  EXPECT_EQ(run.wait(), 3);
  EXPECT_EQ(requested, (std::vector<std::optional<int>>{std::nullopt, 5, 3}));
  EXPECT_EQ(exit_code, 3);
}

// An exit asked for from the main thread (a dialog's answer there, say) is a job of its own: its
// handlers run after the caller's job has returned, never inside it while the caller holds its locks.
TEST(RunLoop, AnExitAskedForOnTheMainThreadRunsAfterTheCallersJob) {
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(m);
    order.push_back(std::move(what));
  };
  Running run(build(), [&](AppHandle& a, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit_requested)
      note(a.is_main_thread() ? "exit requested on main" : "exit requested elsewhere");
  });
  ASSERT_TRUE(run.handle.run_on_main_thread([&] {
    note("job starts");
    run.handle.exit(7);
    note("job ends");
  }));
  EXPECT_EQ(run.wait(), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"job starts", "job ends", "exit requested on main"}));
}

TEST(RunLoop, RestartRequestsTheReservedCode) {
  AppBuilder b;
  b.reexec_on_restart(false);
  std::optional<int> seen;
  Running run(build(std::move(b)), [&](AppHandle&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit_requested)
      seen = e.code();
  });
  run.handle.request_restart();
  EXPECT_EQ(run.wait(), kRestartExitCode);
  EXPECT_EQ(seen, kRestartExitCode);
}

// ---------------------------------------------------------------------------------------------------
// Plugins and the IPC entry

struct Answer {
  std::promise<std::pair<bool, json::value>> promise;
  std::future<std::pair<bool, json::value>> future = promise.get_future();
  InvokeResolver resolver() {
    return InvokeResolver([this](bool ok, Json v) { promise.set_value({ok, std::move(v)}); });
  }
  std::pair<bool, json::value> get() {
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return {false, "timeout"};
    return future.get();
  }
};

class EchoPlugin : public Plugin {
 public:
  EchoPlugin(std::string name, std::vector<std::string>* log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> initialize(AppHandle&, const Json& settings) override {
    log_->push_back("init " + name_ + (settings.is_null() ? "" : " " + json::serialize(settings)));
    if (fail_)
      return std::unexpected("boom");
    return {};
  }
  void on_window_ready(Window& w) override { log_->push_back(name_ + " window " + w.label()); }
  bool on_invoke(Invoke& invoke) override {
    if (invoke.command() != "echo")
      return false;
    invoke.resolver().resolve(
        json::object{{"args", invoke.args()}, {"window", invoke.message().window_label}});
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
};

TEST(Plugins, InitialisedInOrderWithTheirSettingsAndAFailureStopsTheBuild) {
  std::vector<std::string> log;
  Context ctx;
  ctx.plugin_settings["b"] = json::object{{"k", 1}};
  {
    AppBuilder b;
    b.plugin(std::make_shared<EchoPlugin>("a", &log)).plugin(std::make_shared<EchoPlugin>("b", &log));
    App app = build(std::move(b), ctx);
    ASSERT_TRUE(app.handle().create_window("main", WebviewUrl::app("index.html")));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"init a", "init b {\"k\":1}", "a window main", "b window main"}));

  log.clear();
  AppBuilder b;
  b.plugin(std::make_shared<EchoPlugin>("a", &log, true)).plugin(std::make_shared<EchoPlugin>("b", &log));
  auto app = b.build({});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "failed to initialize plugin `a`: boom");
  EXPECT_EQ(log, (std::vector<std::string>{"init a"}));
}

// ---------------------------------------------------------------------------------------------------
// The application's own origin

TEST(AppOrigin, OnlyTheServedFormsWithoutUserInfoOrPort) {
  struct Case {
    std::string_view url;
    bool ours;
  };
  const Case cases[] = {
      // the two forms the front end is served under
      {"http://app.localhost/index.html", true},
      {"app://localhost/index.html", true},
      {"http://app.localhost", true},
      {"http://app.localhost?x=1", true},
      {"http://app.localhost#top", true},
      {"app://localhost", true},
      // written ports; a default one is no port at all, as the engine reads it
      {"http://app.localhost:80/", true},
      {"https://app.localhost:443", false},
      {"https://app.localhost:443/index.html", false},
      {"http://app.localhost:1420/", false},
      {"http://app.localhost:/", true},
      {"app://localhost:80/", false},
      // user info
      {"http://user@app.localhost/", false},
      {"http://user:pw@app.localhost/", false},
      {"http://:pw@app.localhost/", false},
      {"https://@app.localhost/", false},
      {"app://user@localhost/", false},
      {"http://app.localhost@evil.test/", false},
      // other hosts and schemes
      {"http://evil.localhost/", false},
      {"http://mcp-app.localhost/tool.html", false},
      {"mcp-app://localhost/tool.html", false},
      {"http://app.localhost.evil.test/", false},
      {"http://app.localhost./", false},
      {"http://localhost/", false},
      {"http://localhost:1420/", false},
      {"app://other/", false},
      {"app://app.localhost/", false},
      {"https://example.com/", false},
      {"ftp://app.localhost/", false},
      {"file:///index.html", false},
      {"ws://app.localhost/", false},
      // nothing of ours serves the secure form: a local server answering for that host is not us
      {"https://app.localhost/", false},
      {"https://app.localhost/index.html", false},
      {"Https://App.Localhost/", false},
      // letter case: schemes and web hosts fold, the "app" scheme's host is kept as written
      {"HTTP://APP.LOCALHOST/index.html", true},
      {"Http://App.Localhost/", true},
      {"APP://localhost/", true},
      {"app://LOCALHOST/", false},
      // what browsers drop or read differently before parsing
      {"  http://app.localhost/  ", true},
      {"http://app.local\thost/", true},
      {"http://app.localhost\\index.html", true},
      {"http:\\\\app.localhost/", true},
      {"app:\\\\localhost/", false},
      // garbage
      {"", false},
      {"not a url", false},
      {"app.localhost", false},
      {"http:", false},
      // the web scheme's missing or extra slashes, as the engine reads them
      {"http:/app.localhost/", true},
      {"http:app.localhost/", true},
      {"http:///app.localhost/", true},
      {"://app.localhost/", false},
      {"http://", false},
      {"http://app%2Elocalhost/", true},
      {"http://app\xE3\x80\x82localhost/", true},  // an ideographic full stop is a dot
      {"http://app.localhost:65536/", false},
      {std::string_view("http://app.localhost\0/", 22), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_app_origin(c.url), c.ours) << c.url;
}

// The answer kept for the last address asked is that address's alone: the same address asked again,
// then others that differ by one character or only after a NUL, each gets its own answer.
TEST(AppOrigin, EachAddressGetsItsOwnAnswerWhenAskedAgain) {
  const std::pair<std::string_view, bool> asked[] = {
      {"http://app.localhost/", true},
      {"http://app.localhost/", true},
      {"https://app.localhost/", false},
      {"http://app.localhost/", true},
      {std::string_view("http://app.localhost\0/", 22), false},
      {"http://app.localhost", true},
      {"http://app.localhost", true},
      {"http://app.localhosu/", false},
      {"app://localhost/", true},
      {"", false},
      {"app://localhost/", true},
  };
  for (const auto& [url, ours] : asked)
    EXPECT_EQ(is_app_origin(url), ours) << url;
  std::thread other([&] {
    for (const auto& [url, ours] : asked)
      EXPECT_EQ(is_app_origin(url), ours) << url;
  });
  other.join();
}

TEST(AppOrigin, EveryAppPageIsOnIt) {
  for (std::string path : {"/index.html", "loading.html", "", "/a/b?c#d"})
    EXPECT_TRUE(is_app_origin(WebviewUrl::app(path).to_string())) << path;
  EXPECT_FALSE(is_app_origin(WebviewUrl::external("https://example.com/").to_string()));
}

TEST(Ipc, TheAccessCheckRunsFirstAndRoutesPluginKeysAndAppCommands) {
  std::vector<std::string> log;
  std::mutex m;
  std::vector<std::string> checked;
  std::atomic<int> app_calls{0};
  AppBuilder b;
  b.plugin(std::make_shared<EchoPlugin>("echo", &log));
  b.access_check([&](const InvokeMessage& call) -> std::expected<std::any, Json> {
    std::lock_guard lock(m);
    checked.push_back(call.command + "@" + call.window_label + "/" + call.webview_label + " " + call.url);
    if (call.webview_label == "intruder")
      return std::unexpected(Json(fmt::format("Command {} not allowed by ACL", call.command)));
    return std::any(std::string("grant-for-" + call.command));
  });
  b.invoke_handler([&](Invoke& inv) {
    ++app_calls;
    if (inv.command() != "hello")
      return false;
    EXPECT_TRUE(inv.app().is_main_thread()) << "app commands are handled on the main thread";
    inv.resolver().resolve(Json(std::any_cast<std::string>(inv.grants())));
    return true;
  });
  Running run(build(std::move(b)));
  auto call = [&](std::string cmd, std::string webview, json::value args = json::object()) {
    Answer a;
    run.handle.invoke(InvokeMessage{cmd, args, "main", webview, "http://app.localhost/index.html"},
                      a.resolver());
    return a.get();
  };
  EXPECT_EQ(call("hello", "main"), std::make_pair(true, json::value("grant-for-hello")));
  EXPECT_EQ(call("plugin:echo|echo", "main", json::object{{"x", 1}}),
            std::make_pair(true, json::value(json::object{{"args", {{"x", 1}}}, {"window", "main"}})));
  EXPECT_EQ(call("plugin:echo|nope", "main"),
            std::make_pair(false, json::value("Command plugin:echo|nope not found")));
  EXPECT_EQ(call("plugin:ghost|x", "main"), std::make_pair(false, json::value("plugin ghost not found")));
  EXPECT_EQ(call("missing", "main"), std::make_pair(false, json::value("Command missing not found")));
  int before = app_calls;
  EXPECT_EQ(call("hello", "intruder"),
            std::make_pair(false, json::value("Command hello not allowed by ACL")));
  EXPECT_EQ(app_calls, before) << "a refused call never reaches the dispatcher";
  // The permission check answers before anything reads the body, and a command that takes no
  // arguments takes a body that is not an object.
  EXPECT_EQ(call("hello", "intruder", json::array{1}),
            std::make_pair(false, json::value("Command hello not allowed by ACL")));
  EXPECT_EQ(call("hello", "intruder", json::value("text")),
            std::make_pair(false, json::value("Command hello not allowed by ACL")));
  EXPECT_EQ(call("hello", "main", json::array{1}), std::make_pair(true, json::value("grant-for-hello")));
  EXPECT_EQ(call("hello", "main", json::value(7)), std::make_pair(true, json::value("grant-for-hello")));
  std::lock_guard lock(m);
  EXPECT_EQ(checked.front(), "hello@main/main http://app.localhost/index.html");
}

TEST(Ipc, AnUnansweredCallIsRejectedRatherThanLeftHanging) {
  AppBuilder b;
  b.invoke_handler([](Invoke&) { return true; });  // claims the call and forgets it
  Running run(build(std::move(b)));
  Answer a;
  run.handle.invoke(InvokeMessage{"forgotten", json::object(), "main", "main", ""}, a.resolver());
  EXPECT_EQ(a.get(), std::make_pair(false, json::value("the command ended without an answer")));
}

// ---------------------------------------------------------------------------------------------------
// Windows

TEST(Windows, LabelsAreUniqueAcrossWindowsAndWebviewsAndMustBeValid) {
  Running run(build());
  auto& h = run.handle;
  auto main = h.create_window("main", WebviewUrl::app("index.html"));
  ASSERT_TRUE(main);
  EXPECT_EQ(*main->url(), "http://app.localhost/index.html");
  EXPECT_FALSE(h.create_window("main", WebviewUrl::app("/x.html")));
  ASSERT_TRUE(
      main->add_child_webview("panel-1", WebviewUrl::external("https://example.org/"), {0, 0}, {10, 10}));
  auto clash = h.create_window("panel-1", WebviewUrl::app("/"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "a window or webview with label `panel-1` already exists");
  EXPECT_FALSE(h.create_window("bad label", WebviewUrl::app("/")));
  EXPECT_EQ(main->webviews().size(), 2u);
  EXPECT_EQ(*h.get_webview("panel-1")->window_label(), "main");
  ASSERT_TRUE(h.get_webview("panel-1")->close());
  EXPECT_FALSE(h.get_webview("panel-1"));
  EXPECT_FALSE(h.get_webview("main")->close()) << "a window's own webview goes only with the window";
}

TEST(Windows, AWindowsScreenIsTheOneThatHoldsItsCentre) {
  Running run(build());
  auto& h = run.handle;
  EXPECT_EQ(monitors(h), std::vector<Monitor>{default_monitor()});
  const Monitor left{.name = "left", .area = {-1280, 0, 1280, 1024}, .work_area = {-1280, 0, 1280, 984}};
  const Monitor right{
      .name = "right", .area = {0, 0, 1920, 1080}, .work_area = {0, 0, 1920, 1040}, .scale_factor = 1.5};
  set_monitors(h, {left, right});
  WindowOptions o;
  o.inner_size = Size{400, 300};
  o.position = Position{-100, 10};  // its corner on the left screen, its centre on the right one
  auto w = h.create_window("w", WebviewUrl::app("index.html"), o);
  ASSERT_TRUE(w);
  EXPECT_EQ(current_monitor(*w)->value().name, "right");
  ASSERT_TRUE(w->set_position({-1000, 10}));
  EXPECT_EQ(current_monitor(*w)->value().name, "left");
  // Its centre off every screen: the corner decides; then nothing.
  ASSERT_TRUE(w->set_position({1800, 1000}));
  EXPECT_EQ(current_monitor(*w)->value().name, "right");
  ASSERT_TRUE(w->set_position({5000, 5000}));
  EXPECT_EQ(*current_monitor(*w), std::nullopt);
  EXPECT_EQ(current_monitor(Window(h, "gone")).error(), "window not found");
}

TEST(Windows, OperationsChangeTheRecordAndFocusMovesBetweenWindows) {
  Running run(build());
  auto& h = run.handle;
  WindowOptions hidden;
  hidden.visible = false;
  hidden.inner_size = Size{400, 300};
  auto a = *h.create_window("main", WebviewUrl::app("/"));
  auto b = *h.create_window("loading", WebviewUrl::app("/loading.html"), hidden);
  EXPECT_TRUE(*a.is_focused());
  EXPECT_FALSE(*b.is_visible());
  EXPECT_FALSE(*b.is_focused());
  EXPECT_EQ(*b.inner_size(), (Size{400, 300}));
  ASSERT_TRUE(b.show());
  ASSERT_TRUE(b.set_focus());
  EXPECT_TRUE(*b.is_focused());
  EXPECT_FALSE(*a.is_focused());
  ASSERT_TRUE(a.maximize());
  EXPECT_TRUE(*a.is_maximized());
  ASSERT_TRUE(a.toggle_maximize());
  EXPECT_FALSE(*a.is_maximized());
  ASSERT_TRUE(a.minimize());
  EXPECT_TRUE(*a.is_minimized());
  ASSERT_TRUE(a.unminimize());
  EXPECT_FALSE(*a.is_minimized());
  ASSERT_TRUE(b.center());
  EXPECT_EQ(*b.outer_position(), (Position{760, 390}));
  EXPECT_FALSE(a.set_size({0, 10}));
  ASSERT_TRUE(a.set_theme(Theme::dark));
  EXPECT_EQ(a.snapshot()->theme, Theme::dark);
  ASSERT_TRUE(h.get_webview("main")->set_zoom(1.5));
  EXPECT_EQ(a.snapshot()->zoom, 1.5);
  ASSERT_TRUE(a.eval("window.x = 1"));
  EXPECT_EQ(h.get_webview("main")->snapshot()->evaluated, (std::vector<std::string>{"window.x = 1"}));
  ASSERT_TRUE(b.destroy());
  auto gone = b.show();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window not found");
}

TEST(Windows, APageActsOnItsOwnWindowOnly) {
  Running run(build());
  auto& h = run.handle;
  ASSERT_TRUE(h.create_window("loading", WebviewUrl::app("/loading.html")));
  auto sign_in = *h.create_window("lyceo-sign-in", WebviewUrl::app("/lyceo-sign-in.html"));
  auto call = [&](std::string cmd, json::object args) {
    Answer a;
    h.invoke(InvokeMessage{"plugin:window|" + cmd, std::move(args), "lyceo-sign-in", "lyceo-sign-in",
                           "http://app.localhost/lyceo-sign-in.html"},
             a.resolver());
    return a.get();
  };
  // Another window, named by label, is out of reach for every command that acts on a window.
  for (std::string cmd : {"close", "hide", "minimize", "maximize", "set_focus", "center", "is_focused"}) {
    EXPECT_EQ(call(cmd, {{"label", "loading"}}),
              std::make_pair(false, json::value("Command plugin:window|" + cmd + " not allowed by ACL")))
        << cmd;
  }
  auto loading = h.get_window("loading");
  ASSERT_TRUE(loading && loading->exists()) << "the other window is untouched";
  EXPECT_TRUE(*loading->is_visible());
  EXPECT_FALSE(*loading->is_minimized());
  // Its own window, named or not, and the list of windows stay in reach.
  EXPECT_EQ(call("minimize", {{"label", "lyceo-sign-in"}}), std::make_pair(true, json::value(nullptr)));
  EXPECT_TRUE(*sign_in.is_minimized());
  EXPECT_EQ(call("unminimize", {}), std::make_pair(true, json::value(nullptr)));
  EXPECT_FALSE(*sign_in.is_minimized());
  EXPECT_TRUE(call("get_all_windows", {}).first);

  // The same holds for zooming a webview.
  auto zoom = [&](json::object args) {
    Answer a;
    h.invoke(InvokeMessage{"plugin:webview|set_webview_zoom", std::move(args), "lyceo-sign-in",
                           "lyceo-sign-in", "http://app.localhost/lyceo-sign-in.html"},
             a.resolver());
    return a.get();
  };
  EXPECT_EQ(zoom({{"label", "loading"}, {"value", 2.0}}),
            std::make_pair(false, json::value("Command plugin:webview|set_webview_zoom not allowed by ACL")));
  EXPECT_EQ(zoom({{"label", "lyceo-sign-in"}, {"value", 1.5}}), std::make_pair(true, json::value(nullptr)));
  EXPECT_EQ(zoom({{"value", 1.0}}), std::make_pair(true, json::value(nullptr)));
}

TEST(Windows, CloseRequestsCanBePreventedAndTheLastCloseAsksToExit) {
  std::atomic<bool> prevent{true};
  std::mutex m;
  std::vector<std::string> events;
  AppBuilder b;
  b.on_window_event([&](Window& w, WindowEvent& e) {
    std::lock_guard lock(m);
    if (e.kind() == WindowEvent::Kind::close_requested) {
      events.push_back("close-requested " + w.label());
      if (prevent)
        e.prevent_close();
    }
    if (e.kind() == WindowEvent::Kind::destroyed)
      events.push_back("destroyed " + w.label());
  });
  std::vector<std::optional<int>> exit_requests;
  Running run(build(std::move(b)), [&](AppHandle&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit_requested)
      exit_requests.push_back(e.code());
  });
  auto w = *run.handle.create_window("main", WebviewUrl::app("/"));
  ASSERT_TRUE(w.request_close());
  ASSERT_TRUE(call_on_main_thread(run.handle, [] {}));
  EXPECT_TRUE(w.exists()) << "a prevented close keeps the window";
  prevent = false;
  ASSERT_TRUE(w.request_close());
  EXPECT_EQ(run.wait(), 0) << "closing the last window ends the application";
  EXPECT_FALSE(w.exists());
  EXPECT_EQ(events,
            (std::vector<std::string>{"close-requested main", "close-requested main", "destroyed main"}));
  EXPECT_EQ(exit_requests, (std::vector<std::optional<int>>{std::nullopt}));
}

TEST(Windows, OperationsFromOtherThreadsNeverWaitForTheMainThread) {
  Running run(build());
  auto w = *run.handle.create_window("main", WebviewUrl::app("/"));
  std::promise<void> release;
  auto f = release.get_future().share();
  ASSERT_TRUE(run.handle.run_on_main_thread([f] { f.wait(); }));  // the main thread is busy
  EXPECT_TRUE(w.hide());
  EXPECT_TRUE(w.eval("1"));
  run.handle.emit("x", nullptr);
  EXPECT_TRUE(w.request_close());
  auto other = run.handle.create_window("second", WebviewUrl::app("/"));
  EXPECT_TRUE(other);
  release.set_value();
}

// ---------------------------------------------------------------------------------------------------
// What backends ask of the core

// What a backend asks of the core: reads tell nobody anything; the platform's reports change the
// record and tell the backend, which then reads the record again, and deliver the window's event.
class CountingBackend : public Backend {
 public:
  void window_changed(std::string_view label) override { count(windows, label); }
  void webview_changed(std::string_view label) override { count(webviews, label); }
  int changes_of(const std::map<std::string, int, std::less<>>& of, std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = of.find(label);
    return it == of.end() ? 0 : it->second;
  }
  std::mutex mutex;
  std::map<std::string, int, std::less<>> windows, webviews;

 private:
  void count(std::map<std::string, int, std::less<>>& of, std::string_view label) {
    std::lock_guard lock(mutex);
    ++of[std::string(label)];
  }
};

TEST(BackendHost, ReadsTellNobodyAndThePlatformsReportsReachTheRecordAndTheBackend) {
  auto backend = std::make_shared<CountingBackend>();
  std::atomic<int> resized{0};
  AppBuilder builder;
  builder.backend(backend)
      .register_uri_scheme("media",
                           [](AppHandle&, const SchemeRequest&) {
                             return SchemeResponse{200, {}, "m"};
                           })
      .on_window_event([&](Window&, WindowEvent& event) {
        if (event.kind() == WindowEvent::Kind::resized)
          ++resized;
      });
  Running run(build(std::move(builder)));
  WindowOptions options;
  options.always_on_top = true;
  options.skip_taskbar = true;
  ASSERT_TRUE(run.handle.create_window("main", WebviewUrl::app("/"), options));
  auto host = backend_host(run.handle);
  ASSERT_TRUE(host);

  const int told = backend->changes_of(backend->windows, "main");
  auto read = host->window_options("main");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->always_on_top);
  EXPECT_TRUE(read->skip_taskbar);
  EXPECT_FALSE(host->window_options("gone"));
  ASSERT_TRUE(host->window_snapshot("main"));
  EXPECT_EQ(backend->changes_of(backend->windows, "main"), told) << "a read tells the backend nothing";
  EXPECT_EQ(host->scheme_names(), (std::set<std::string>{"media"}));

  ASSERT_TRUE(host->change_window_state("main", [](WindowSnapshot& window) -> std::optional<WindowEvent> {
    window.size = Size{640, 480};
    WindowEvent event(WindowEvent::Kind::resized);
    event.size = window.size;
    return event;
  }));
  EXPECT_EQ(host->window_snapshot("main")->size, (Size{640, 480}));
  EXPECT_EQ(backend->changes_of(backend->windows, "main"), told + 1);
  EXPECT_TRUE(eventually([&] { return resized.load() == 1; }));
  ASSERT_TRUE(host->change_webview_state("main", [](WebviewSnapshot& webview) { webview.url = "app://x/"; }));
  EXPECT_EQ(host->webview_snapshot("main")->url, "app://x/");
  EXPECT_EQ(backend->changes_of(backend->webviews, "main"), 1);

  auto gone = host->change_window_state("gone", [](WindowSnapshot&) { return std::optional<WindowEvent>{}; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kWindowNotFound);
  auto no_webview = host->change_webview_state("gone", [](WebviewSnapshot&) {});
  ASSERT_FALSE(no_webview);
  EXPECT_EQ(no_webview.error(), kWebviewNotFound);
}

// ---------------------------------------------------------------------------------------------------
// Events

TEST(Events, ListenOnceUnlistenAndTargets) {
  Running run(build());
  auto& h = run.handle;
  std::mutex m;
  std::vector<std::string> got;
  auto record = [&](std::string who) {
    return [&, who](const Event& e) {
      std::lock_guard lock(m);
      got.push_back(who + ":" + json::serialize(e.payload) + (e.target ? "@" + *e.target : ""));
    };
  };
  auto all = h.listen("ping", record("all"));
  h.once("ping", record("once"));
  h.listen("other", record("other"));
  h.emit("ping", 1);
  h.emit_to("main", "ping", 2);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return got.size() == 3;
  }));
  h.unlisten(all);
  h.emit("ping", 3);
  h.emit("other", 4);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return got.size() == 4;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(got, (std::vector<std::string>{"all:1", "once:1", "all:2@main", "other:4"}));
}

TEST(Events, UnlistenWaitsForAHandlerAlreadyRunning) {
  // What a handler captured may be destroyed as soon as unlisten returns, so unlisten must not
  // return while the handler still runs on the event thread.
  Running run(build());
  auto& h = run.handle;
  std::atomic<bool> entered{false}, unlistening{false}, finished{false};
  auto id = h.listen("slow", [&](const Event&) {
    entered = true;
    while (!unlistening)
      std::this_thread::yield();
    // Long enough for an unlisten that does not wait to return first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  h.emit("slow", nullptr);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  unlistening = true;
  h.unlisten(id);
  EXPECT_TRUE(finished.load());
}

TEST(Events, AHandlerMayUnlistenItself) {
  Running run(build());
  auto& h = run.handle;
  std::promise<void> done;
  auto id = std::make_shared<ListenerId>();
  *id = h.listen("self", [&, id](const Event&) {
    h.unlisten(*id);
    done.set_value();
  });
  h.emit("self", nullptr);
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// An announcement emitted just before the application restarts (the end of a session) still reaches
// its listeners, however far behind the event thread is; emits after the loop ended are dropped.
TEST(Events, EventsEmittedBeforeTheLoopEndsStillReachTheirListeners) {
  AppBuilder b;
  b.reexec_on_restart(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The event thread is held until the loop has ended, so the events below are still queued then.
  Running run(build(std::move(b)), [&](AppHandle&, RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit)
      release.set_value();
  });
  auto& h = run.handle;
  std::mutex m;
  std::vector<int> got;
  h.listen("held", [&](const Event&) { released.wait(); });
  h.listen("late", [&](const Event& e) {
    std::lock_guard lock(m);
    got.push_back(static_cast<int>(e.payload.as_int64()));
  });
  h.emit("held", nullptr);
  for (int i = 1; i <= 3; ++i)
    h.emit("late", i);
  h.request_restart();
  EXPECT_EQ(run.wait(), kRestartExitCode);
  h.emit("late", 4);
  std::lock_guard lock(m);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Events, AListenerMayEmitAndListenWithoutDeadlock) {
  Running run(build());
  auto& h = run.handle;
  std::promise<int> done;
  h.listen("second", [&](const Event& e) { done.set_value(static_cast<int>(e.payload.as_int64())); });
  h.listen("first", [&](const Event&) {
    h.listen("never", [](const Event&) {});
    h.emit("second", 9);
  });
  h.emit("first", nullptr);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), 9);
}

}  // namespace
