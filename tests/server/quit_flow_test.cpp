// Quitting, kill_sidecar and restart_desktop against the stand-in local service: the checkpoint
// exchange, the notices to the main window, the bounded failure paths and the exit handling on a
// running event loop of the headless backend.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "logging/logging.hpp"
#include "server/checkpoint.hpp"
#include "server/exit_handling.hpp"
#include "server/quit_flow.hpp"
#include "server/shutdown_state.hpp"
#include "startup/startup_state.hpp"
#include "support/server_rig.hpp"

namespace srvtest {
namespace {

using namespace std::chrono_literals;
using task_shutdown::ShutdownPhase;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The "brevaro:task-checkpoint" notices, in arrival order. They arrive on the framework's event
// thread, which may still deliver one while a test ends: the listener keeps the record alive itself,
// and the destructor unlistens (which waits for a delivery under way).
class Notices {
 public:
  explicit Notices(const framework::AppHandle& app) : app_(app), record_(std::make_shared<Record>()) {
    id_ = app.listen(std::string(task_shutdown::checkpoint_event),
                     [record = record_](const framework::Event& e) {
                       std::lock_guard lock(record->m);
                       EXPECT_EQ(e.target, std::optional<std::string>("main"));
                       record->all.push_back(e.payload.as_object());
                     });
  }
  ~Notices() { app_.unlisten(id_); }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  std::vector<std::string> phases() const {
    std::lock_guard lock(record_->m);
    std::vector<std::string> out;
    for (const auto& n : record_->all)
      out.emplace_back(n.at("phase").as_string());
    return out;
  }
  std::vector<json::object> all() const {
    std::lock_guard lock(record_->m);
    return record_->all;
  }
  bool wait_for(std::size_t n) const {
    return fwtest::eventually([&] { return phases().size() >= n; });
  }

 private:
  struct Record {
    std::mutex m;
    std::vector<json::object> all;
  };
  framework::AppHandle app_;
  std::shared_ptr<Record> record_;
  framework::ListenerId id_{};
};

// What the quit showed the user, and the answer it gets.
struct DialogSpy {
  std::mutex m;
  std::vector<framework::DialogRequest> shown;
  framework::Json answer;
  // Notices travel on the framework's event thread; an answer that ends the application waits for
  // them so that none is lost with it.
  const Notices* notices = nullptr;
  std::size_t notices_before_answer = 0;
  void install(task_shutdown::QuitHooks& hooks) {
    hooks.show_dialog = [this](const framework::AppHandle&, const framework::DialogRequest& request,
                               framework::DialogAnswer reply) {
      if (notices) {
        EXPECT_TRUE(notices->wait_for(notices_before_answer));
      }
      framework::Json a;
      {
        std::lock_guard lock(m);
        shown.push_back(request);
        a = answer;
      }
      reply(a);
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return shown.size();
  }
};

// Holds the workspace teardown (the private-storage lock, the last step before the exit) until the
// notices have arrived.
void teardown_waits_for(task_shutdown::ExitHooks& hooks, const Notices& notices, std::size_t n) {
  hooks.lock_private_storage =
      [&notices, n](const framework::AppHandle&) -> runtime::Task<std::expected<void, std::string>> {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (notices.phases().size() < n && std::chrono::steady_clock::now() < end)
      co_await runtime::sleep(5ms);
    co_return std::expected<void, std::string>();
  };
}

task_shutdown::QuitSettings short_limits() {
  task_shutdown::QuitSettings s;
  s.quiet_quit_deadline = 1500ms;
  s.readiness_wait = 400ms;
  s.prepare_timeout = 1000ms;
  s.not_ready_pause = 50ms;
  s.fence_cancel_timeout = 300ms;
  s.recovery_page_delay = 500ms;
  return s;
}

std::vector<std::string> shutdown_actions(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.records("request"))
    if (r.at("path").as_string() == "/global/shutdown")
      out.emplace_back(json::parse(r.at("body").as_string()).at("action").as_string());
  return out;
}

server::OwnedService owned(Rig& rig) {
  auto guard = rig.handle.state<server::ServerState>().owned->lock();
  return ***guard;
}

// Starts the service through the real connection set-up.
void start_service(Rig& rig) {
  auto run = rig.run_setup();
  ASSERT_TRUE(run.task) << run.task.error();
  ASSERT_TRUE(run.connection && *run.connection);
}

// Runs the event loop with the exit handling on a thread of its own.
class Loop {
 public:
  explicit Loop(Rig& rig) : rig_(rig) {
    thread_ = std::thread([this] {
      const int code = rig_.run_loop([this](framework::AppHandle& app, framework::RunEvent& e) {
        lib::on_run_event(rig_.rt(), app, e);
      });
      result_.set_value(code);
    });
    future_ = result_.get_future();
  }
  ~Loop() {
    if (thread_.joinable()) {
      if (future_.wait_for(0s) != std::future_status::ready) {
        // A test that ends with the loop still running (or failed early) must not hang.
        rig_.handle.state<task_shutdown::Shutdown>().force_exit = true;
        rig_.handle.exit(99);
      }
      thread_.join();
    }
  }
  // The exit code, or nullopt when the loop is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (future_.wait_for(limit) != std::future_status::ready)
      return std::nullopt;
    thread_.join();
    return future_.get();
  }

 private:
  Rig& rig_;
  std::promise<int> result_;
  std::future<int> future_;
  std::thread thread_;
};

TEST(QuitFlow, ConfirmedQuitRetiresTheServiceAndExits) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  Rig rig;
  rig.handle.manage(short_limits());
  start_service(rig);
  const auto service = owned(rig);
  Notices notices(rig.handle);
  task_shutdown::ExitHooks hooks;
  teardown_waits_for(hooks, notices, 2);
  rig.handle.manage(std::move(hooks));

  Loop loop(rig);
  rig.handle.request_quit();
  EXPECT_EQ(loop.wait(10s), 0);

  EXPECT_THAT(notices.phases(), ElementsAre("preparing", "ready"));
  const auto all = notices.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("id"), all[1].at("id"));
  EXPECT_EQ(all[0].at("generation"), json::value(1));
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare"));
  EXPECT_TRUE(fwtest::eventually([&] { return server::owned_service_exited(service); }));
  EXPECT_TRUE(logs.contains(logging::Level::info, "verizorodar_uva::task_shutdown",
                            "Desktop tasks and file restores checkpointed before exit"));
  EXPECT_TRUE(logs.contains(logging::Level::info, "verizorodar_uva::task_shutdown", "Received Exit"));
  EXPECT_FALSE(logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown", "Sidecar"));
  EXPECT_FALSE(
      logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown", "checkpoint was not confirmed"));
}

TEST(QuitFlow, ServiceNotReadyTwiceThenReady) {
  Rig rig({.scenario = R"({"shutdown":{"prepare":[{"ready":false},{"ready":false},{"ready":true}]}})"});
  rig.handle.manage(short_limits());
  start_service(rig);
  const auto service = owned(rig);
  Notices notices(rig.handle);

  auto r = runtime::block_on(rig.rt(), task_shutdown::checkpoint_before_exit(rig.handle));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error();
  ASSERT_TRUE(notices.wait_for(4));
  EXPECT_THAT(notices.phases(), ElementsAre("preparing", "waiting", "waiting", "ready"));
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare", "prepare", "prepare"));
  // The prepare requests are paced by the pause after each answer that was not ready.
  auto requests = rig.records("request");
  std::vector<std::int64_t> times;
  for (const auto& q : requests)
    if (q.at("path").as_string() == "/global/shutdown")
      times.push_back(q.at("t").to_number<std::int64_t>());
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 50'000'000);
  EXPECT_GE(times[2] - times[1], 50'000'000);
  // Confirmed and recorded, but the service is left to the caller to retire.
  EXPECT_EQ(rig.handle.state<task_shutdown::Shutdown>().state.lock().value()->phase, ShutdownPhase::Ready);
  EXPECT_FALSE(server::owned_service_exited(service));

  // The front end may still withdraw a confirmed lease that nobody has used yet.
  ASSERT_TRUE(rig.handle.create_window("main", framework::WebviewUrl::app("index.html")));
  const auto main = *rig.handle.get_webview("main");
  const std::string id(notices.all().back().at("id").as_string());
  EXPECT_EQ(task_shutdown::shutdown_cancel(rig.rt(), rig.handle, main, id), true);
  ASSERT_TRUE(fwtest::eventually([&] { return notices.phases().back() == "cancelled"; }));
  EXPECT_EQ(notices.phases()[4], "cancelling");
  EXPECT_EQ(shutdown_actions(rig).back(), "cancel");
  EXPECT_EQ(rig.handle.state<task_shutdown::Shutdown>().state.lock().value()->phase, ShutdownPhase::Idle);
  EXPECT_FALSE(server::owned_service_exited(service));
}

TEST(QuitFlow, RefusedShutdownIsWithdrawnThenTheUserMayQuitAnyway) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"status":404}}})"});
  rig.handle.manage(short_limits());
  Notices notices(rig.handle);
  DialogSpy dialogs;
  dialogs.answer = "Quit Anyway";
  dialogs.notices = &notices;
  dialogs.notices_before_answer = 2;
  task_shutdown::QuitHooks hooks;
  dialogs.install(hooks);
  rig.handle.manage(std::move(hooks));
  start_service(rig);
  const auto service = owned(rig);

  Loop loop(rig);
  rig.handle.request_quit();
  EXPECT_EQ(loop.wait(10s), 0);

  EXPECT_THAT(notices.phases(), ElementsAre("preparing", "blocked"));
  // The prepare request was sent with a fence, so the service is told to drop it.
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare", "cancel"));
  ASSERT_EQ(dialogs.count(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Brevaro could not exit");
  // The user is told that quitting anyway stops the work still running in the service.
  EXPECT_EQ(
      dialogs.shown[0].message,
      "Brevaro could not safely exit.\n\nTask checkpoint returned HTTP 404\n\nQuit Anyway stops the work "
      "still running in the local service now, before it reaches a safe point. Keep Open leaves Brevaro "
      "running so you can quit after that work finishes.");
  EXPECT_EQ(dialogs.shown[0].options.as_object().at("buttons"),
            json::value(json::array{"Quit Anyway", "Keep Open"}));
  EXPECT_TRUE(logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown",
                            "quit aborted: active work was not confirmed safe"));
  EXPECT_TRUE(logs.contains(logging::Level::info, "verizorodar_uva::task_shutdown", "Received Exit"));
  EXPECT_TRUE(logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown",
                            "Sidecar stopped at exit without a confirmed shutdown checkpoint"));
  // The service does not outlive the desktop: its containment ends it.
  EXPECT_TRUE(fwtest::eventually([&] { return server::owned_service_exited(service); }));
}

TEST(QuitFlow, KeepOpenLeavesTheApplicationRunning) {
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"status":503}}})"});
  rig.handle.manage(short_limits());
  DialogSpy dialogs;
  dialogs.answer = "Keep Open";
  task_shutdown::QuitHooks hooks;
  dialogs.install(hooks);
  rig.handle.manage(std::move(hooks));
  start_service(rig);
  const auto service = owned(rig);

  Loop loop(rig);
  rig.handle.request_quit();
  ASSERT_TRUE(fwtest::eventually([&] { return dialogs.count() == 1; }));
  EXPECT_FALSE(loop.wait(300ms));
  EXPECT_FALSE(server::owned_service_exited(service));
  EXPECT_EQ(rig.handle.state<task_shutdown::Shutdown>().state.lock().value()->phase, ShutdownPhase::Idle);
}

TEST(QuitFlow, HungShutdownIsBoundedByTheQuietQuitDeadline) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"hang":true},"cancel":{"hang":true}}})"});
  auto limits = short_limits();
  limits.prepare_timeout = 10s;  // the deadline, not the request's own limit, ends the wait
  rig.handle.manage(limits);
  start_service(rig);
  Notices notices(rig.handle);

  const auto started = std::chrono::steady_clock::now();
  auto r = runtime::block_on(rig.rt(), task_shutdown::checkpoint_before_exit(rig.handle));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), "Task checkpoint exceeded the quiet quit deadline");
  EXPECT_LT(took, 4s);
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare", "cancel"));
  ASSERT_TRUE(notices.wait_for(2));
  EXPECT_THAT(notices.phases(), ElementsAre("preparing", "blocked"));
  EXPECT_TRUE(logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown",
                            "Task fence cancellation was not confirmed; its bounded lease will expire"));
  bool reason_logged = false;
  for (const auto& e : logs.events())
    if (e.message == "quit aborted: active work was not confirmed safe")
      for (const auto& [name, value] : e.fields)
        reason_logged |= name == "reason" && value == "Task checkpoint exceeded the quiet quit deadline";
  EXPECT_TRUE(reason_logged);
  EXPECT_EQ(rig.handle.state<task_shutdown::Shutdown>().state.lock().value()->phase, ShutdownPhase::Idle);

  // From a window's recovery dialog, the user is told why and can ask again.
  DialogSpy dialogs;
  dialogs.answer = "Retry Quit";
  task_shutdown::QuitHooks hooks;
  dialogs.install(hooks);
  rig.handle.manage(std::move(hooks));
  runtime::block_on(rig.rt(), task_shutdown::quit_with_checkpoint(rig.handle, std::string("main"), 0));
  ASSERT_EQ(dialogs.count(), 1u);
  EXPECT_EQ(
      dialogs.shown[0].message,
      "Brevaro could not safely exit.\n\nTask checkpoint exceeded the quiet quit deadline\n\nRetry after the "
      "running work finishes, or reload the window to continue.");
  EXPECT_EQ(webview_recovery::take_pending_exit(200), std::optional<std::string>("main"));
}

TEST(QuitFlow, AServiceStillStartingIsNotOfferedToBeStopped) {
  // An owned service whose start never finishes (a long first-start migration): its readiness never
  // settles, so no checkpoint can be asked for. The quit stays refused, and the user is not offered
  // to stop the service in the middle of its start.
  Rig rig;
  rig.handle.manage(short_limits());
  Notices notices(rig.handle);
  DialogSpy dialogs;
  dialogs.answer = "Quit Anyway";
  task_shutdown::QuitHooks hooks;
  dialogs.install(hooks);
  rig.handle.manage(std::move(hooks));
  auto ch = runtime::channel<server::Unit>(1);
  rig.handle.state<server::ServerState>().replace_sidecar(
      server::OwnedService{"binding", 1234, ch.sender, server::make_lifecycle()});

  Loop loop(rig);
  rig.handle.request_quit();
  ASSERT_TRUE(notices.wait_for(2));
  EXPECT_THAT(notices.phases(), ElementsAre("preparing", "blocked"));
  EXPECT_FALSE(loop.wait(300ms));
  EXPECT_EQ(dialogs.count(), 0u);
  EXPECT_TRUE(shutdown_actions(rig).empty());
  EXPECT_FALSE(ch.receiver.try_recv());
}

TEST(QuitFlow, AServiceAnsweringNotReadyIsOfferedQuitAnywayOnlyAfterTheDeadline) {
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"ready":false}}})"});
  const auto limits = short_limits();
  rig.handle.manage(limits);
  DialogSpy dialogs;
  dialogs.answer = "Keep Open";
  task_shutdown::QuitHooks hooks;
  dialogs.install(hooks);
  rig.handle.manage(std::move(hooks));
  start_service(rig);

  Loop loop(rig);
  const auto asked = std::chrono::steady_clock::now();
  rig.handle.request_quit();
  ASSERT_TRUE(fwtest::eventually([&] { return dialogs.count() == 1; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, limits.quiet_quit_deadline);
  EXPECT_GE(shutdown_actions(rig).size(), 2u);  // it was asked again and again meanwhile
  EXPECT_THAT(dialogs.shown[0].message, HasSubstr("Task checkpoint exceeded the quiet quit deadline"));
  EXPECT_FALSE(loop.wait(100ms));
}

TEST(QuitFlow, AStartWithoutRecoveryArmingSaysSo) {
  task_shutdown::forget_unregistered_hooks_for_tests();
  logging::ScopedCapture logs("verizorodar_uva=info");
  Rig rig;
  start_service(rig);
  int reported = 0;
  for (const auto& e : logs.events())
    for (const auto& [name, value] : e.fields)
      reported += e.level == logging::Level::warn && name == "step" && value == "recovery arming";
  EXPECT_EQ(reported, 1);
}

TEST(QuitFlow, FrontEndCancelsARunningGeneration) {
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"ready":false}}})"});
  rig.handle.manage(short_limits());
  ASSERT_TRUE(rig.handle.create_window("main", framework::WebviewUrl::app("index.html")));
  start_service(rig);
  Notices notices(rig.handle);
  const auto main = *rig.handle.get_webview("main");

  auto running = runtime::spawn(rig.rt(), task_shutdown::checkpoint_before_exit(rig.handle));
  ASSERT_TRUE(fwtest::eventually([&] { return notices.phases().size() >= 2; }));  // preparing, waiting
  auto status = task_shutdown::shutdown_status(rig.handle, main);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "preparing");
  ASSERT_TRUE(status->id);

  EXPECT_EQ(task_shutdown::shutdown_cancel(rig.rt(), rig.handle, main, "another-id"), false);
  EXPECT_EQ(task_shutdown::shutdown_cancel(rig.rt(), rig.handle, main, *status->id), true);
  auto r = running.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), "Quit was cancelled");
  ASSERT_TRUE(fwtest::eventually([&] {
    auto p = notices.phases();
    return !p.empty() && p.back() == "cancelled";
  }));
  auto phases = notices.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "blocked"), 0);
  EXPECT_EQ(phases[phases.size() - 2], "cancelling");
  EXPECT_EQ(shutdown_actions(rig).back(), "cancel");
  EXPECT_EQ(task_shutdown::shutdown_cancel(rig.rt(), rig.handle, main, *status->id), false);
  auto after = task_shutdown::shutdown_status(rig.handle, main);
  EXPECT_EQ(wire::to_json(*after), R"({"id":null,"generation":1,"phase":"idle"})");
}

// The exit clears the application's states while tasks run on. A quit still asking the service when
// another exit goes through, and a dialog answered after it, end quietly: no panic, no dialog.
TEST(QuitFlow, AQuitOvertakenByTheExitEndsQuietly) {
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"ready":false}}})"});
  auto limits = short_limits();
  limits.quiet_quit_deadline = 10s;  // the exit, not the deadline, overtakes the preparation
  rig.handle.manage(limits);
  DialogSpy dialogs;
  framework::DialogAnswer late_answer;
  task_shutdown::QuitHooks hooks;
  hooks.show_dialog = [&](const framework::AppHandle&, const framework::DialogRequest& request,
                          framework::DialogAnswer reply) {
    std::lock_guard lock(dialogs.m);
    dialogs.shown.push_back(request);
    late_answer = std::move(reply);
  };
  rig.handle.manage(std::move(hooks));
  start_service(rig);
  Notices notices(rig.handle);

  // A refused quit leaves its Quit Anyway dialog unanswered.
  rig.set_scenario(R"({"shutdown":{"prepare":{"status":503}}})");
  runtime::block_on(rig.rt(), task_shutdown::quit_with_checkpoint(rig.handle, std::nullopt, 0));
  ASSERT_EQ(dialogs.count(), 1u);
  rig.set_scenario(R"({"shutdown":{"prepare":{"ready":false}}})");

  Loop loop(rig);
  auto quitting = runtime::spawn(rig.rt(), task_shutdown::quit_with_checkpoint(rig.handle, std::nullopt, 0));
  ASSERT_TRUE(fwtest::eventually([&] {
    auto p = notices.phases();
    return std::count(p.begin(), p.end(), "waiting") >= 1;
  }));
  rig.handle.state<task_shutdown::Shutdown>().force_exit = true;
  rig.handle.exit(0);
  ASSERT_EQ(loop.wait(10s), 0);
  ASSERT_EQ(rig.handle.try_state<task_shutdown::Shutdown>(), nullptr);

  // The preparation's next look at its generation finds the application gone.
  auto ended = quitting.wait();
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(dialogs.count(), 1u);
  // The first dialog's answer arrives now; there is nothing left to quit.
  ASSERT_TRUE(late_answer);
  EXPECT_NO_THROW(late_answer(framework::Json("Quit Anyway")));
}

// The loop's exit code within `limit`. A main thread that never comes back (it waits for a lock it
// holds itself) cannot be ended: the test program stops with the reason instead of hanging.
int exit_code_or_stop(Loop& loop, std::chrono::milliseconds limit, const char* what) {
  if (auto code = loop.wait(limit))
    return *code;
  std::fprintf(stderr, "%s: the main thread did not come back (a deadlock); stopping the test program\n",
               what);
  std::fflush(stderr);
  std::_Exit(1);
}

// The engine's dialogs answer on the main thread: a Quit chosen in a window's recovery dialog there
// runs the quit for that window and the program exits, as it does from a dialog thread.
TEST(QuitFlow, AQuitChosenInADialogOnTheMainThreadExits) {
  Rig rig;
  rig.handle.manage(short_limits());
  start_service(rig);
  const auto service = owned(rig);

  Loop loop(rig);
  ASSERT_TRUE(
      rig.handle.run_on_main_thread([&] { webview_recovery::request_exit_for_window(rig.handle, "main"); }));
  EXPECT_EQ(exit_code_or_stop(loop, 20s, "Quit on the main thread"), 0);
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare"));
  EXPECT_TRUE(fwtest::eventually([&] { return server::owned_service_exited(service); }));
}

// "Retry Quit" answered on the main thread after a window's quit failed asks again; once the service
// takes the checkpoint, the program exits.
TEST(QuitFlow, RetryQuitAnsweredOnTheMainThreadExitsOnceTheServiceConfirms) {
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"status":500}}})"});
  rig.handle.manage(short_limits());
  std::atomic<int> shown{0};
  task_shutdown::QuitHooks hooks;
  hooks.show_dialog = [&](const framework::AppHandle& app, const framework::DialogRequest& request,
                          framework::DialogAnswer reply) {
    EXPECT_EQ(request.title, "Brevaro could not exit");
    ++shown;
    rig.set_scenario("{}");
    EXPECT_TRUE(app.run_on_main_thread([reply = std::move(reply)] { reply(framework::Json("Retry Quit")); }));
  };
  rig.handle.manage(std::move(hooks));
  start_service(rig);
  const auto service = owned(rig);

  Loop loop(rig);
  webview_recovery::request_exit_for_window(rig.handle, "main");
  EXPECT_EQ(exit_code_or_stop(loop, 20s, "Retry Quit on the main thread"), 0);
  EXPECT_EQ(shown.load(), 1);
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare", "cancel", "prepare"));
  EXPECT_TRUE(fwtest::eventually([&] { return server::owned_service_exited(service); }));
}

// The command bodies as the IPC layer runs them.
struct Commands {
  std::shared_ptr<ipc::CommandTable> table = std::make_shared<ipc::CommandTable>();
  std::shared_ptr<ipc::Dispatcher> dispatcher;
  explicit Commands(Rig& rig) {
    task_shutdown::install_shutdown_commands(*table, rig.rt());
    dispatcher = std::make_shared<ipc::Dispatcher>(table, rig.rt());
  }
  std::future<std::pair<bool, framework::Json>> call(Rig& rig, std::string command,
                                                     json::value args = json::object{}) {
    auto promise = std::make_shared<std::promise<std::pair<bool, framework::Json>>>();
    auto future = promise->get_future();
    framework::InvokeResolver resolver([promise](bool ok, framework::Json v) {
      promise->set_value({ok, std::move(v)});
    });
    ipc::Call c{rig.handle,
                std::move(command),
                ipc::Body(std::move(args)),
                "main",
                "main",
                "http://app.localhost/index.html",
                {},
                resolver};
    EXPECT_TRUE(dispatcher->dispatch(std::move(c)));
    return future;
  }
};

TEST(QuitCommands, KillSidecarThroughTheCheckpointTwice) {
  Rig rig;
  rig.handle.manage(short_limits());
  rig.handle.manage_with<startup_status::Startup>();
  ASSERT_TRUE(rig.handle.create_window("main", framework::WebviewUrl::app("index.html")));
  start_service(rig);
  const auto service = owned(rig);
  Notices notices(rig.handle);
  Commands commands(rig);

  auto first = commands.call(rig, "kill_sidecar");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::make_pair(true, framework::Json(nullptr)));
  EXPECT_TRUE(fwtest::eventually([&] { return server::owned_service_exited(service); }));
  ASSERT_TRUE(notices.wait_for(2));
  EXPECT_THAT(notices.phases(), ElementsAre("preparing", "ready"));
  EXPECT_EQ(rig.handle.state<startup_status::Startup>().snapshot()->phase, startup_status::Phase::Closing);

  auto status = commands.call(rig, "task_shutdown_status");
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(json::serialize(status.get().second), R"({"id":null,"generation":1,"phase":"idle"})");

  auto second = commands.call(rig, "kill_sidecar");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), std::make_pair(true, framework::Json(nullptr)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notices.phases().size(), 2u);
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare"));
}

TEST(QuitCommands, RestartDesktopStopsSafelyAndPassesTheExitHandling) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  Rig rig;
  rig.handle.manage(short_limits());
  start_service(rig);
  const auto service = owned(rig);
  Commands commands(rig);

  Loop loop(rig);
  auto answer = commands.call(rig, "restart_desktop");
  EXPECT_EQ(loop.wait(10s), framework::kRestartExitCode);
  EXPECT_TRUE(fwtest::eventually([&] { return server::owned_service_exited(service); }));
  EXPECT_TRUE(logs.contains(logging::Level::info, "verizorodar_uva::task_shutdown", "Received Exit"));
  EXPECT_FALSE(logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown", "Sidecar"));
  EXPECT_FALSE(
      logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown", "checkpoint was not confirmed"));
  EXPECT_THAT(shutdown_actions(rig), ElementsAre("prepare"));
}

TEST(QuitCommands, RestartDesktopFailsAndStaysWhenTheServiceNeverConfirms) {
  Rig rig({.scenario = R"({"shutdown":{"prepare":{"ready":false}}})"});
  rig.handle.manage(short_limits());
  start_service(rig);
  const auto service = owned(rig);
  Commands commands(rig);

  auto answer = commands.call(rig, "restart_desktop");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(),
            std::make_pair(false, framework::Json("Task checkpoint exceeded the quiet quit deadline")));
  EXPECT_FALSE(server::owned_service_exited(service));
}

TEST(QuitHeadless, QuitWithoutAnOwnedServiceExits) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  Rig rig;  // the ownership record is registered, but start-up never spawned a service
  rig.handle.manage(short_limits());
  Notices notices(rig.handle);
  task_shutdown::ExitHooks hooks;
  teardown_waits_for(hooks, notices, 2);
  rig.handle.manage(std::move(hooks));

  Loop loop(rig);
  rig.handle.request_quit();
  EXPECT_EQ(loop.wait(10s), 0);
  EXPECT_THAT(notices.phases(), ElementsAre("preparing", "ready"));
  EXPECT_TRUE(shutdown_actions(rig).empty());
  EXPECT_TRUE(logs.contains(logging::Level::info, "verizorodar_uva::task_shutdown", "Received Exit"));
  EXPECT_FALSE(logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown", "Sidecar"));
  EXPECT_FALSE(
      logs.contains(logging::Level::warn, "verizorodar_uva::task_shutdown", "checkpoint was not confirmed"));
}

}  // namespace
}  // namespace srvtest
