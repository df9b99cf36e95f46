// The supervisor's outcomes with stand-in start-up tasks, and retry_startup after them.

#include "flow_rig.hpp"
#include "startup/sign_in_gate.hpp"

namespace {

using flowtest::Rig;
using Phase = startup_status::Phase;
using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

runtime::Task<Result> ends_with(std::optional<std::string> error, bool register_init, bool panic,
                                framework::AppHandle app) {
  if (register_init) {
    auto channel = make_init_channel(InitStep{init_step::ServerWaiting{}});
    startup_task::manage_service_states(app, std::move(channel.subscription));
  }
  if (panic)
    throw std::runtime_error("boom");
  if (error)
    co_return Result(std::unexpect, *error);
  app.state<startup_status::Startup>().set_phase(Phase::Ready);
  co_return Result{};
}

startup::StartupTaskFn task_that(std::optional<std::string> error, bool register_init, bool panic) {
  return [=](framework::AppHandle app) { return ends_with(error, register_init, panic, std::move(app)); };
}

struct Case {
  const char* name;
  std::optional<std::string> error;
  bool register_init;
  bool panic;
  Phase phase;
  std::optional<std::string> text;
  bool can_retry;
  bool logs_failure;
};

class Supervisor : public ::testing::TestWithParam<Case> {};

TEST_P(Supervisor, RecordsTheTaskOutcome) {
  const auto& c = GetParam();
  logging::ScopedCapture log;
  Rig rig({});
  auto supervisor = startup::startup_supervisor(rig.handle, task_that(c.error, c.register_init, c.panic));
  ASSERT_TRUE(runtime::block_on(rig.rt, std::move(supervisor)));
  auto status = rig.status();
  EXPECT_EQ(status.phase, c.phase);
  EXPECT_EQ(status.error, c.text);
  EXPECT_EQ(status.can_retry, c.can_retry);
  EXPECT_EQ(log.contains(logging::Level::error, "verizorodar_uva", "Brevaro startup task failed"),
            c.logs_failure);
  if (c.logs_failure) {
    bool has_field = false;
    for (const auto& e : log.events())
      for (const auto& [k, v] : e.fields)
        has_field = has_field || (k == "error" && v.find("boom") != std::string::npos);
    EXPECT_TRUE(has_field);
  }
}

const std::string kPanic = std::string(startup::startup_panic_text);

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Supervisor,
    ::testing::Values(
        Case{"Success", std::nullopt, true, false, Phase::Ready, std::nullopt, false, false},
        Case{"ErrorBeforeServiceStates", "Could not open storage", false, false, Phase::Failed,
             "Could not open storage", true, false},
        Case{"ErrorAfterServiceStates", "Failed to create main window: no", true, false, Phase::Failed,
             "Failed to create main window: no", false, false},
        Case{"PanicBeforeServiceStates", std::nullopt, false, true, Phase::Failed, kPanic, true, true},
        Case{"PanicAfterServiceStates", std::nullopt, true, true, Phase::Failed, kPanic, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Supervisor, KeepsAClosingStatusAndMakesTheFailureVisible) {
  Rig rig({});
  rig.handle.state<startup_status::Startup>().set_phase(Phase::Closing);
  auto supervisor = startup::startup_supervisor(rig.handle, task_that("late", false, false));
  ASSERT_TRUE(runtime::block_on(rig.rt, std::move(supervisor)));
  EXPECT_EQ(rig.status().phase, Phase::Closing);
  EXPECT_EQ(rig.status().error, std::nullopt);
  // No window was open: the sign-in window, which may read the status and retry, is shown.
  EXPECT_TRUE(rig.has_window("lyceo-sign-in"));
}

TEST(RetryStartup, RunsANewSupervisorOnlyForARetryableFailure) {
  Rig rig({});
  auto failing = startup::startup_supervisor(rig.handle, task_that("Could not open storage", false, false));
  ASSERT_TRUE(runtime::block_on(rig.rt, std::move(failing)));
  ASSERT_TRUE(rig.status().can_retry);
  ASSERT_TRUE(rig.has_window("lyceo-sign-in"));

  // From the window shown after the failure, through the command layer: a new start-up runs (the
  // real task, which waits at the sign-in gate), and a second retry is refused.
  EXPECT_EQ(rig.invoke("retry_startup", boost::json::object{}, "lyceo-sign-in").get(), ipctest::ok(nullptr));
  EXPECT_EQ(rig.status().phase, Phase::OpeningStorage);
  EXPECT_EQ(rig.invoke("retry_startup", boost::json::object{}, "lyceo-sign-in").get(),
            ipctest::err("Brevaro is already starting or needs to be restarted"));
  ASSERT_TRUE(rig.eventually([&] { return rig.handle.try_state<startup_task::SignInGate>() != nullptr; }));
  EXPECT_FALSE(rig.has_window("loading"));
  const auto key = rig.bind_account();
  ASSERT_TRUE(desktop_account::complete_sign_in(rig.handle, key, std::nullopt));
  ASSERT_TRUE(rig.reaches(Phase::Ready));

  // Once the service's states exist, a retry needs a restart.
  rig.handle.state<startup_status::Startup>().fail("late", true);
  EXPECT_EQ(rig.invoke("retry_startup", boost::json::object{}, "lyceo-sign-in").get(),
            ipctest::err("Restart Brevaro to finish restoring your workspace"));
}

}  // namespace
