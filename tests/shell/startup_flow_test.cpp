// The real start-up task and supervisor in-process: the sign-in gate and the reveal while waiting at
// it, each phase and initialisation step to ready, the loading-window path, each failure to the
// failed phase, await_initialization and retry_startup through the command layer.

#include <algorithm>

#include "desktop/window_reopen_state.hpp"
#include "desktop/windows.hpp"
#include "flow_rig.hpp"
#include "framework/main_thread.hpp"
#include "server/ssh.hpp"
#include "startup/sign_in_gate.hpp"

namespace {

using flowtest::Rig;
using Phase = startup_status::Phase;
using namespace std::chrono_literals;
namespace json = boost::json;

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The main window's reveal fallback, out of the test's reach: the window shows only when revealed.
void without_reveal_fallback(Rig& rig) {
  windows::Settings settings;
  settings.reveal_fallback_delay = std::chrono::minutes(10);
  rig.handle.manage(windows::WindowTasks{&rig.rt, settings});
}

// The steps a front end that follows from the start sees, through the real command.
struct Follower {
  ipctest::Pending answer;
  std::uint64_t channel;
};
Follower follow(Rig& rig, std::string_view webview, std::uint64_t channel) {
  json::object args{{"events", json::object{{"__channel", channel}}}};
  return Follower{rig.invoke("await_initialization", std::move(args), webview), channel};
}

TEST(StartupFlow, WaitsAtTheSignInGateThenRunsToReadyForTheSignedInAccount) {
  logging::ScopedCapture log("verizorodar_uva=debug");
  // An acknowledgement wait longer than the test waits for ready: a start without a loading window
  // must not wait for one.
  Rig rig({.database_exists = true, .connect = {.delay = 50ms}, .acknowledgement = 30s});
  without_reveal_fallback(rig);
  startup::spawn_startup_supervisor(rig.handle);

  // Nobody is signed in: only the sign-in window is shown and the task waits at the gate, before
  // the local service's states exist.
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("lyceo-sign-in"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.status().phase, Phase::OpeningStorage);
  EXPECT_EQ(rig.handle.try_state<InitState>(), nullptr);
  EXPECT_EQ(rig.handle.try_state<server::ServerState>(), nullptr);
  EXPECT_EQ(rig.handle.try_state<ssh::SshState>(), nullptr);
  EXPECT_FALSE(rig.has_window("loading"));
  EXPECT_FALSE(rig.has_window("main"));

  // A sign-in completes: the gate opens with its key.
  const auto key = rig.bind_account();
  auto completed = desktop_account::complete_sign_in(rig.handle, key, std::nullopt);
  ASSERT_TRUE(completed) << completed.error();

  ASSERT_TRUE(rig.reaches(Phase::Ready));
  EXPECT_TRUE(rig.has_window("main"));
  // Opened once and hidden until its page has painted: the start-up does not show it.
  EXPECT_FALSE(rig.visible("main"));
  const auto notices = rig.backend->notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "created main"), 1);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "shown main"), 0);
  windows::reveal_main_window(rig.handle);
  EXPECT_TRUE(rig.visible("main"));
  EXPECT_TRUE(rig.eventually([&] { return !rig.has_window("lyceo-sign-in"); }));
  EXPECT_FALSE(rig.has_window("loading"));
  EXPECT_NE(rig.handle.try_state<InitState>(), nullptr);
  EXPECT_NE(rig.handle.try_state<ssh::SshState>(), nullptr);
  EXPECT_TRUE(log.contains(logging::Level::info, "verizorodar_uva", "Main and loading windows created"));
  EXPECT_FALSE(log.contains(logging::Level::warn, "verizorodar_uva",
                            "Loading window acknowledgement timed out; opening the ready workspace"));
}

// A sign-in completed after the start-up (the sign-in window came back over a closed workbench)
// builds the main window again hidden: it too shows once its page has painted.
TEST(StartupFlow, ASignInAfterTheStartUpBuildsTheMainWindowHidden) {
  Rig rig({.database_exists = true, .connect = {.delay = 50ms}, .acknowledgement = 30s});
  without_reveal_fallback(rig);
  startup::spawn_startup_supervisor(rig.handle);
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("lyceo-sign-in"); }));
  const auto key = rig.bind_account();
  ASSERT_TRUE(desktop_account::complete_sign_in(rig.handle, key, std::nullopt));
  ASSERT_TRUE(rig.reaches(Phase::Ready));

  ASSERT_TRUE(framework::call_on_main_thread(rig.handle, [&] {
                return desktop_account::open_sign_in_window(rig.handle).has_value();
              }).value_or(false));
  ASSERT_TRUE(rig.handle.get_window("main")->request_close());
  ASSERT_TRUE(rig.eventually([&] { return !rig.has_window("main"); }));

  auto completed = desktop_account::complete_sign_in(rig.handle, key, std::nullopt);
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_TRUE(rig.has_window("main"));
  EXPECT_FALSE(rig.visible("main"));
  EXPECT_TRUE(rig.eventually([&] { return !rig.has_window("lyceo-sign-in"); }));
  windows::reveal_main_window(rig.handle);
  EXPECT_TRUE(rig.visible("main"));
}

TEST(StartupFlow, ASlowMigrationAfterTheGateShowsTheLoadingWindowThatFollowsTheStart) {
  logging::ScopedCapture log("verizorodar_uva=debug");
  Rig rig({.database_exists = false, .connect = {.delay = 400ms}, .acknowledgement = 30s});
  startup::spawn_startup_supervisor(rig.handle);
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("lyceo-sign-in"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rig.has_window("loading"));

  const auto key = rig.bind_account();
  ASSERT_TRUE(desktop_account::complete_sign_in(rig.handle, key, std::nullopt));
  // The loading window opens once the service's start is under way, so its page can follow it and
  // its acknowledgement is heard.
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("loading"); }));
  auto follower = follow(rig, "loading", 5);
  ASSERT_TRUE(rig.eventually([&] { return contains(rig.backend->messages(5), R"({"phase":"done"})"); }));
  rig.handle.emit_from_page("loading", "loading-window-complete", nullptr);
  ASSERT_TRUE(rig.reaches(Phase::Ready));
  EXPECT_TRUE(follower.answer.get().ok);
  EXPECT_TRUE(rig.eventually([&] { return !rig.has_window("loading") && !rig.has_window("lyceo-sign-in"); }));
  EXPECT_FALSE(log.contains(logging::Level::warn, "verizorodar_uva", "acknowledgement timed out"));
}

// A second launch while the start-up waits for a sign-in brings the sign-in window back, whether the
// student hid it or closed it.
TEST(StartupFlow, ARevealAtTheGateBringsTheSignInWindowBack) {
  Rig rig({.database_exists = true, .stay_without_windows = true});
  startup::spawn_startup_supervisor(rig.handle);
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("lyceo-sign-in"); }));

  ASSERT_TRUE(rig.handle.get_window("lyceo-sign-in")->hide());
  ASSERT_TRUE(runtime::block_on(rig.rt, window_reopen::reopen(rig.handle)));
  EXPECT_TRUE(rig.visible("lyceo-sign-in"));

  ASSERT_TRUE(rig.handle.get_window("lyceo-sign-in")->request_close());
  ASSERT_TRUE(rig.eventually([&] { return !rig.has_window("lyceo-sign-in"); }));
  ASSERT_TRUE(runtime::block_on(rig.rt, window_reopen::reopen(rig.handle)));
  EXPECT_TRUE(rig.visible("lyceo-sign-in"));
  EXPECT_FALSE(rig.has_window("loading"));
  EXPECT_EQ(rig.status().phase, Phase::OpeningStorage);
}

TEST(StartupFlow, WithoutMigrationOpensTheMainWindowFirstAndNoLoadingWindow) {
  logging::ScopedCapture log("verizorodar_uva=debug");
  Rig rig({.database_exists = true, .connect = {.delay = 200ms}});
  without_reveal_fallback(rig);
  rig.bind_account();
  startup::spawn_startup_supervisor(rig.handle);

  // The main window exists while the loading task still runs; no loading window, no sign-in window.
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("main"); }));
  EXPECT_EQ(rig.status().phase, Phase::StartingService);
  EXPECT_FALSE(rig.has_window("loading"));
  EXPECT_FALSE(rig.has_window("lyceo-sign-in"));
  auto follower = follow(rig, "main", 7);

  ASSERT_TRUE(rig.reaches(Phase::Ready));
  EXPECT_FALSE(rig.visible("main")) << "the end of the loading does not show an unpainted page";
  windows::reveal_main_window(rig.handle);
  EXPECT_TRUE(rig.visible("main"));
  EXPECT_TRUE(
      log.contains(logging::Level::debug, "verizorodar_uva", "Showing main window without loading window"));
  EXPECT_FALSE(log.contains(logging::Level::warn, "verizorodar_uva", "acknowledgement timed out"));

  auto answer = follower.answer.get();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(
      answer.value,
      json::parse(
          R"({"url":"http://127.0.0.1:4096","username":"zuduvodazad","password":"pw","is_sidecar":true})"));
  auto steps = rig.backend->messages(7);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), R"({"phase":"server_waiting"})");
  EXPECT_EQ(steps.back(), R"({"phase":"done"})");
  // The channel follows a watch of the latest step: a follower that wakes after "done" was published
  // sees "done" alone, so the connecting step may be passed over, but when it is sent it is this one.
  for (std::size_t i = 1; i + 1 < steps.size(); ++i)
    EXPECT_EQ(
        steps[i],
        R"({"phase":"server_connecting","connection":{"url":"http://127.0.0.1:4096","username":"zuduvodazad","password":"pw","is_sidecar":true}})");
}

TEST(StartupFlow, ASlowMigrationShowsTheLoadingWindowAndClosesItAfterTheAcknowledgement) {
  logging::ScopedCapture log("verizorodar_uva=debug");
  Rig rig({.database_exists = false,
           .connect = {.delay = 400ms, .publish_progress = true},
           .acknowledgement = 5s});
  rig.bind_account();
  startup::spawn_startup_supervisor(rig.handle);

  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("loading"); }));
  EXPECT_FALSE(rig.has_window("main"));
  EXPECT_TRUE(log.contains(logging::Level::debug, "verizorodar_uva",
                           "Loading task timed out, showing loading window"));
  auto follower = follow(rig, "loading", 3);

  // Done is published, then the task waits for the loading page's acknowledgement.
  ASSERT_TRUE(rig.eventually([&] { return contains(rig.backend->messages(3), R"({"phase":"done"})"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rig.has_window("main"));
  EXPECT_EQ(rig.status().phase, Phase::StartingService);
  rig.handle.emit_from_page("loading", "loading-window-complete", nullptr);

  ASSERT_TRUE(rig.reaches(Phase::Ready));
  EXPECT_TRUE(rig.has_window("main"));
  EXPECT_TRUE(rig.eventually([&] { return !rig.has_window("loading"); }));
  EXPECT_TRUE(follower.answer.get().ok);
  EXPECT_FALSE(log.contains(logging::Level::warn, "verizorodar_uva", "acknowledgement timed out"));
}

// Each failure of the task ends in the failed phase with its text; all come after the local
// service's states were registered, so none can be retried in this process.
struct FailureCase {
  const char* name;
  bool database_exists;
  flowtest::ConnectScript connect;
  bool block_main_window;
  std::string text;
};

class StartupFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailures, EndInTheFailedPhaseWithTheirText) {
  const auto& c = GetParam();
  Rig rig({.database_exists = c.database_exists, .connect = c.connect});
  if (c.block_main_window) {
    // A webview already holds the label "main", so the main window cannot be built.
    auto host = rig.handle.create_window("host", framework::WebviewUrl::app("/index.html"));
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->add_child_webview("main", framework::WebviewUrl::app("/x.html"), {}, {100, 100}));
  }
  rig.bind_account();
  startup::spawn_startup_supervisor(rig.handle);
  ASSERT_TRUE(rig.reaches(Phase::Failed));
  auto status = rig.status();
  EXPECT_EQ(status.error, std::optional<std::string>(c.text));
  EXPECT_FALSE(status.can_retry);
  // The failure stays visible in the window granted the status.
  EXPECT_TRUE(rig.eventually([&] { return rig.has_window("lyceo-sign-in"); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailures,
    ::testing::Values(FailureCase{"LoadingTaskError",
                                  true,
                                  {.delay = 10ms, .error = "The Brevaro service could not start."},
                                  false,
                                  "The Brevaro service could not start."},
                      FailureCase{"LoadingTaskErrorWithLoadingWindow",
                                  false,
                                  {.delay = 300ms, .error = "Health check timed out"},
                                  false,
                                  "Health check timed out"},
                      FailureCase{"LoadingTaskPanic",
                                  true,
                                  {.delay = 10ms, .panic = true},
                                  false,
                                  "The Brevaro service startup was interrupted. Please restart the app."},
                      FailureCase{"MainWindowCannotBeBuilt",
                                  true,
                                  {.delay = 10ms},
                                  true,
                                  "Failed to create main window: a window or webview with label `main` "
                                  "already exists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupFlow, AwaitInitializationAnswersAfterAFailedStartup) {
  Rig rig({.database_exists = false, .connect = {.delay = 300ms, .error = "Health check timed out"}});
  rig.bind_account();
  startup::spawn_startup_supervisor(rig.handle);
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("loading"); }));
  auto follower = follow(rig, "loading", 9);
  ASSERT_TRUE(rig.reaches(Phase::Failed));
  auto answer = follower.answer.get();
  EXPECT_EQ(answer, ipctest::err("Failed to get server status"));
  auto steps = rig.backend->messages(9);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), R"({"phase":"server_waiting"})");
  EXPECT_TRUE(rig.has_window("loading"));  // the failure stays on the screen
}

TEST(StartupFlow, AStaleKeyAtTheGateIsSkippedAndTheNextSignInIsUsed) {
  Rig rig({.database_exists = true, .connect = {.delay = 10ms}});
  startup::spawn_startup_supervisor(rig.handle);
  ASSERT_TRUE(rig.eventually([&] { return rig.has_window("lyceo-sign-in"); }));
  // A completion for a key that is no longer current opens nothing; the next one goes through.
  const auto first = rig.bind_account();
  const auto second = rig.bind_account();
  EXPECT_FALSE(desktop_account::complete_sign_in(rig.handle, first, std::nullopt));
  rig.handle.state<startup_task::SignInGate>().open(first);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(desktop_account::complete_sign_in(rig.handle, second, std::nullopt));
  ASSERT_TRUE(rig.reaches(Phase::Ready));
  EXPECT_EQ(*desktop_account::current_binding(), second);
}

}  // namespace
