// The reopen on a second launch with short waits: revealing, coalescing, the restore through the
// shutdown and account gates, and each bounded wait (a busy main thread, a held account check) with
// the late job that then does nothing. Also workflow windows through their command, and the webview
// defaults on every new webview.

#include <future>

#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "desktop/webview_defaults.hpp"
#include "desktop/window_reopen_state.hpp"
#include "desktop/workflow_window.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "logging/logging.hpp"
#include "server/shutdown_gate.hpp"
#include "windows_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using wintest::WindowRequest;
namespace json = boost::json;

class Reopen : public wintest::WindowsTest {
 protected:
  static constexpr auto kWait = 150ms;

  void SetUp() override {
    start({}, /*register_tasks=*/false);
    desktop_account::testing::reset_account_state();
    app.manage_with<task_shutdown::Shutdown>();
    window_reopen::Reopen state;
    state.settings.wait = kWait;
    state.settings.current_binding = [this]() -> std::expected<std::optional<std::string>, std::string> {
      if (hold_binding)
        hold_binding->wait();
      return binding;
    };
    flag = state.in_progress;
    app.manage(std::move(state));
  }
  void TearDown() override { desktop_account::testing::reset_account_state(); }

  std::expected<void, std::string> reopen() {
    auto r = runtime::block_on(rt, window_reopen::reopen(app));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::expected<void, std::string>(std::unexpect, "<join error>");
  }
  framework::Window open(std::string label, bool visible = true) {
    framework::WindowOptions o;
    o.visible = visible;
    auto w = app.create_window(label, framework::WebviewUrl::app("/"), o);
    EXPECT_TRUE(w.has_value());
    return *w;
  }
  // Blocks the main thread until the returned promise is set.
  std::shared_ptr<std::promise<void>> hold_main_thread() {
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    EXPECT_TRUE(app.run_on_main_thread([release, started] {
      started->set_value();
      release->get_future().wait();
    }));
    running.wait();
    return release;
  }

  std::expected<std::optional<std::string>, std::string> binding = std::optional<std::string>();
  std::optional<std::shared_future<void>> hold_binding;
  std::shared_ptr<std::atomic<bool>> flag;
};

TEST_F(Reopen, BringsAMinimisedMainWindowForwardWithoutDialog) {
  auto main = open("main");
  ASSERT_TRUE(main.minimize());
  open("other");
  EXPECT_TRUE(reopen());
  EXPECT_FALSE(snap("main").minimized);
  EXPECT_TRUE(snap("main").focused);
  EXPECT_EQ(app.windows().size(), 2u);
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(backend->dialogs().empty());
}

TEST_F(Reopen, AfterStartUpWithNoWindowItRestoresThroughTheGates) {
  register_init(/*done=*/true);
  // No account loaded: the sign-in window.
  EXPECT_TRUE(reopen());
  EXPECT_TRUE(app.get_window("lyceo-sign-in"));
  ASSERT_TRUE(app.get_window("lyceo-sign-in")->destroy());

  // A binding key goes through the shutdown gate, then the account gate, neither waiting.
  binding = std::optional<std::string>("acct:1");
  EXPECT_EQ(reopen(), std::unexpected(std::string("The account store is not initialized")));
  {
    auto& shutdown = app.state<task_shutdown::Shutdown>();
    auto held = shutdown.state.lock();
    ASSERT_TRUE(held);
    // Held elsewhere: refused at once, not waited for.
    std::promise<std::expected<void, std::string>> answer;
    std::thread t([&] { answer.set_value(reopen()); });
    auto got = answer.get_future();
    EXPECT_EQ(got.wait_for(2s), std::future_status::ready);
    t.join();
    EXPECT_EQ(got.get(), std::unexpected(std::string(task_shutdown::restoring_text)));
    (*held)->phase = task_shutdown::ShutdownPhase::Finished;
  }
  EXPECT_EQ(reopen(), std::unexpected(std::string("Brevaro is finishing a shutdown operation")));
  EXPECT_TRUE(app.windows().empty());
}

// The blocking pool drops a finished job some time after its answer is out. A launch in that time,
// once the attempt has ended, is an attempt of its own and not one taken for the last still running.
TEST_F(Reopen, ALaunchRightAfterAFinishedAttemptIsAnAttemptOfItsOwn) {
  register_init(/*done=*/true);
  // A part of the account check whose copy in a job, when the blocking pool drops it, waits until the
  // test lets it go (the first such drop only).
  struct Held {
    runtime::Runtime* rt = nullptr;
    std::atomic<bool> armed{true};
    std::atomic<bool> holding{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  struct SlowDrop {
    std::shared_ptr<Held> held;
    ~SlowDrop() {
      if (held && runtime::Runtime::current() == held->rt && !held->rt->on_worker_thread() &&
          held->armed.exchange(false)) {
        held->holding = true;
        held->released.wait();
      }
    }
  };
  auto held = std::make_shared<Held>();
  held->rt = &rt;
  struct Release {
    Held& held;
    ~Release() { held.release.set_value(); }
  } release{*held};
  app.state<window_reopen::Reopen>().settings.current_binding =
      [this, drop = SlowDrop{held}]() -> std::expected<std::optional<std::string>, std::string> {
    return binding;
  };

  EXPECT_TRUE(reopen());
  ASSERT_TRUE(app.get_window("lyceo-sign-in"));
  ASSERT_TRUE(app.get_window("lyceo-sign-in")->destroy());
  ASSERT_TRUE(fwtest::eventually([&] { return held->holding.load(); }));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(reopen());
  EXPECT_TRUE(app.get_window("lyceo-sign-in")) << "the launch was taken for the finished attempt";
}

TEST_F(Reopen, TheTaskLogsAndShowsAFailure) {
  logging::ScopedCapture log("verizorodar_uva=debug");
  register_init(true);
  binding = std::unexpected(std::string("The account store is unavailable"));
  ASSERT_TRUE(runtime::block_on(rt, window_reopen::reopen_task(app)));
  EXPECT_TRUE(
      log.contains(logging::Level::warn, "verizorodar_uva", "Could not reopen Brevaro from the desktop"));
  ASSERT_TRUE(fwtest::eventually([&] { return backend->dialogs().size() == 1; }));
  auto d = backend->dialogs().front();
  EXPECT_EQ(d.title, "Brevaro Lyceo");
  EXPECT_EQ(d.message, "The account store is unavailable");
  EXPECT_EQ(d.options, (json::object{{"kind", "error"}, {"buttons", json::array{"OK"}}}));
}

TEST_F(Reopen, ABusyMainThreadEndsTheWaitAndTheLateJobDoesNothing) {
  open("main", /*visible=*/false);
  auto release = hold_main_thread();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(reopen(),
            std::unexpected(std::string("Brevaro window restoration is still waiting for the main thread")));
  EXPECT_GE(std::chrono::steady_clock::now() - began, kWait);
  EXPECT_FALSE(flag->load());
  release->set_value();
  on_main([] {});  // the late reveal job has had its turn
  EXPECT_FALSE(snap("main").visible);
}

TEST_F(Reopen, AHeldAccountCheckEndsTheAttemptButKeepsLaterLaunchesWithoutEffect) {
  register_init(true);
  std::promise<void> release;
  hold_binding = release.get_future().share();
  EXPECT_EQ(reopen(), std::unexpected(std::string(window_reopen::still_checking_text)));
  // The check still runs: another launch is folded into it and shows nothing.
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(reopen());
  EXPECT_TRUE(app.windows().empty());
  release.set_value();
  ASSERT_TRUE(fwtest::eventually([&] { return !flag->load(); }));
  hold_binding.reset();
  EXPECT_TRUE(reopen());
  EXPECT_TRUE(app.get_window("lyceo-sign-in"));
}

TEST_F(Reopen, RevealFailuresEndTheAttemptWithTheirText) {
  open("main");
  backend->refuse(WindowRequest::unminimize, "main", "no");
  EXPECT_EQ(reopen(), std::unexpected(std::string("Could not restore Brevaro")));
  EXPECT_FALSE(flag->load());
}

class Workflow : public wintest::WindowsTest {
 protected:
  void SetUp() override {
    ipc::CommandTable table;
    workflow_window::install_workflow_commands(table);
    dispatcher = std::make_shared<const ipc::Dispatcher>(
        std::make_shared<const ipc::CommandTable>(std::move(table)), rt);
    framework::AppBuilder builder;
    builder.invoke_handler(ipc::forwarding_handler(dispatcher));
    start({}, false, std::move(builder));
    ASSERT_TRUE(app.create_window("caller", framework::WebviewUrl::app("/")).has_value());
  }
  std::pair<bool, json::value> open(json::value directory) {
    json::object args;
    if (!directory.is_null())
      args["directory"] = directory;
    auto promise = std::make_shared<std::promise<std::pair<bool, json::value>>>();
    auto future = promise->get_future();
    app.invoke(framework::InvokeMessage{"open_workflow_window", std::move(args), "caller", "caller",
                                        "http://app.localhost/"},
               framework::InvokeResolver([promise](bool ok, json::value v) {
                 promise->set_value({ok, std::move(v)});
               }));
    if (future.wait_for(5s) != std::future_status::ready)
      return {false, "<no answer>"};
    return future.get();
  }
  std::vector<std::string> workflow_windows() {
    std::vector<std::string> out;
    for (auto& w : app.windows())
      if (w.label().starts_with("workflow-"))
        out.push_back(w.label());
    return out;
  }
  std::shared_ptr<const ipc::Dispatcher> dispatcher;
};

TEST_F(Workflow, OneWindowPerDirectoryStringBroughtForwardWhenAskedAgain) {
  const std::pair<bool, json::value> done{true, nullptr};
  EXPECT_EQ(open("C:\\Work\\Paper"), done);
  const std::string label = workflow_window::label_of("C:\\Work\\Paper");
  ASSERT_EQ(label.size(), 73u);
  EXPECT_EQ(label.substr(9).find_first_not_of("0123456789abcdef"), std::string::npos);
  auto s = snap(label);
  EXPECT_EQ(s.title, "Workflow");
  EXPECT_EQ(s.size, (framework::Size{1200, 780}));
  EXPECT_EQ(s.min_inner_size, (framework::Size{720, 480}));
  EXPECT_TRUE(s.visible);
  // "C:\Work\Paper" needs padding in base64; the address has none.
  EXPECT_EQ(s.url, "http://app.localhost/?workflow-window=QzpcV29ya1xQYXBlcg");
  auto wv = webview(label);
  EXPECT_TRUE(wv.options.drag_drop_handler);
  EXPECT_EQ(wv.options.browser_extensions, std::optional<bool>(false));
  EXPECT_TRUE(wv.options.web_resource_hook);

  ASSERT_TRUE(app.get_window(label)->minimize());
  ASSERT_TRUE(app.get_window("caller")->set_focus());
  backend->clear_requests();
  EXPECT_EQ(open("C:\\Work\\Paper"), done);
  EXPECT_EQ(workflow_windows().size(), 1u);
  EXPECT_EQ(
      backend->requests_for(label),
      (std::vector<WindowRequest>{WindowRequest::show, WindowRequest::unminimize, WindowRequest::set_focus}));
  EXPECT_FALSE(snap(label).minimized);
  EXPECT_TRUE(snap(label).focused);

  for (const char* other : {"C:\\Work\\Paper\\", "c:\\work\\paper", " C:\\Work\\Paper"})
    EXPECT_EQ(open(other), done) << other;
  EXPECT_EQ(workflow_windows().size(), 4u);
  EXPECT_EQ(snap(workflow_window::label_of(" C:\\Work\\Paper")).url,
            "http://app.localhost/?workflow-window=IEM6XFdvcmtcUGFwZXI");
}

TEST_F(Workflow, RefusalsAndFailuresAnswerTheirTexts) {
  EXPECT_EQ(open(" \t\u3000"),
            std::make_pair(false, json::value("A workflow window requires a project directory")));
  auto missing = open(nullptr);
  EXPECT_FALSE(missing.first);
  EXPECT_FALSE(open(5).first);
  EXPECT_TRUE(workflow_windows().empty());

  backend->refuse(WindowRequest::create, workflow_window::label_of("/a"), "no more windows");
  EXPECT_EQ(open("/a"),
            std::make_pair(false, json::value("Failed to create workflow window: no more windows")));
  backend->allow_all();
  ASSERT_TRUE(open("/a").first);
  backend->refuse(WindowRequest::set_focus, workflow_window::label_of("/a"), "focus refused");
  EXPECT_EQ(open("/a"), std::make_pair(false, json::value("focus refused")));
  backend->allow_all();

  // Once the desktop service has stopped, even an open window's directory is refused.
  app.manage_with<task_shutdown::Shutdown>();
  app.state<task_shutdown::Shutdown>().stopped = true;
  EXPECT_EQ(open("/a"), std::make_pair(false, json::value("The desktop service has stopped")));
}

class WebviewDefaults : public wintest::WindowsTest {
 protected:
  void SetUp() override {
    framework::AppBuilder builder;
    builder.plugin(webview_defaults::init());
    start({}, false, std::move(builder));
  }
};

TEST_F(WebviewDefaults, EveryNewWebviewLosesTheBuiltInContextMenu) {
  auto window = app.create_window("main", framework::WebviewUrl::app("/"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->add_child_webview("child", framework::WebviewUrl::external("https://example.com/"),
                                        {0, 0}, {10, 10}));
  on_main([] {});
  EXPECT_FALSE(webview("main").platform.default_context_menus_enabled);
  EXPECT_FALSE(webview("child").platform.default_context_menus_enabled);

  // A webview gone before the job ran: a warning, nothing else.
  logging::ScopedCapture log("verizorodar_uva=debug");
  on_main([&] {
    auto w = app.create_window("brief", framework::WebviewUrl::app("/"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->destroy());
  });
  on_main([] {});
  EXPECT_TRUE(log.contains(logging::Level::warn, "verizorodar_uva::window_customizer",
                           "Failed to disable default WebView context menus"));
}

}  // namespace
