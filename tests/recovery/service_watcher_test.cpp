// The local-service recovery watcher against the stand-in service, on virtual time: a killed service
// is replaced on its port, a service that recovers during the back-off is kept, one that keeps failing
// blocks recovery, an old process that will not stop is never replaced, and a quit ends an attempt.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account_state.hpp"
#include "logging/logging.hpp"
#include "recovery/recovery_dev_speed.hpp"
#include "recovery/recovery_state.hpp"
#include "recovery/recovery_steps.hpp"
#include "recovery/service_enable.hpp"
#include "recovery/service_watcher.hpp"
#include "runtime/time_source.hpp"
#include "server/connection.hpp"
#include "server/shutdown_gate.hpp"
#include "support/server_rig.hpp"

namespace {

namespace sr = service_recovery;
using namespace std::chrono_literals;

// Moves virtual time to the next deadline once the sleepers have stayed as they are for `settle` of
// real time (every task is then waiting). `before` sees each jump first and may change the world
// (the stand-in's scenario) before time moves on.
class Driver {
 public:
  using Before = std::function<void(runtime::Duration next)>;
  Driver(std::shared_ptr<runtime::VirtualTime> vt, std::chrono::milliseconds settle = 10ms)
      : vt_(std::move(vt)), settle_(settle), thread_([this] { loop(); }) {}
  ~Driver() {
    done_ = true;
    thread_.join();
  }
  void set_before(Before before) {
    std::lock_guard lock(m_);
    before_ = std::move(before);
  }

 private:
  void loop() {
    std::vector<runtime::Duration> seen;
    auto since = std::chrono::steady_clock::now();
    while (!done_) {
      std::this_thread::sleep_for(1ms);
      auto now = vt_->pending();
      if (now != seen) {
        seen = std::move(now);
        since = std::chrono::steady_clock::now();
        continue;
      }
      if (seen.empty() || std::chrono::steady_clock::now() - since < settle_)
        continue;
      {
        std::lock_guard lock(m_);
        if (before_)
          before_(seen.front());
      }
      vt_->advance_to_next();
      seen.clear();
    }
  }

  std::shared_ptr<runtime::VirtualTime> vt_;
  std::chrono::milliseconds settle_;
  std::atomic<bool> done_{false};
  std::mutex m_;
  Before before_;
  std::thread thread_;
};

// The events logged with `message`, as field lists.
std::vector<std::vector<std::pair<std::string, std::string>>> logged(const logging::ScopedCapture& capture,
                                                                     std::string_view message) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const auto& e : capture.events())
    if (e.message == message)
      out.push_back(e.fields);
  return out;
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.handle.manage_with<sr::Recovery>();
    rig.handle.manage(watcher_time());
    sr::register_arming(rig.handle);
    rig.handle.listen(std::string(sr::transition_event), [this](const framework::Event& e) {
      std::lock_guard lock(m);
      phases.push_back(std::string(e.payload.at("phase").as_string()));
      revisions.push_back(static_cast<std::uint32_t>(e.payload.at("revision").to_number<std::int64_t>()));
    });
    auto run = rig.run_setup();
    ASSERT_TRUE(run.task) << run.task.error();
    ASSERT_TRUE(run.connection && *run.connection);
    url = (*run.connection)->url;
    password = (*run.connection)->password;
    auto key = desktop_account::current_binding();
    ASSERT_TRUE(key && *key);
    binding = **key;
    ASSERT_TRUE(sr::enable_for_account(rig.handle, binding));
    ASSERT_EQ(rig.records("start").size(), 1u);
    first_pid = static_cast<pid_t>(rig.records("start")[0].at("pid").to_number<std::int64_t>());
  }

  // The watcher's clock: virtual time, which the tests move themselves.
  virtual sr::WatcherTime watcher_time() { return sr::WatcherTime{vt}; }

  sr::RecoveryRecord record() {
    auto held = rig.handle.state<sr::Recovery>().state.lock();
    EXPECT_TRUE(held);
    return held ? **held : sr::RecoveryRecord{};
  }
  std::string phase() { return record().notice.phase; }
  std::vector<std::string> seen_phases() {
    std::lock_guard lock(m);
    return phases;
  }
  // The phases the front end received, once it has received `n`.
  std::vector<std::string> phases_after(std::size_t n) {
    EXPECT_TRUE(fwtest::eventually([&] { return seen_phases().size() >= n; }, 5s));
    return seen_phases();
  }
  std::size_t starts() { return rig.records("start").size(); }
  std::size_t health_probes() {
    std::size_t n = 0;
    for (const auto& r : rig.records("request"))
      n += r.at("path") == "/global/health";
    return n;
  }
  std::optional<server::OwnedService> owned() {
    auto held = rig.handle.state<server::ServerState>().owned->lock();
    return held ? **held : std::nullopt;
  }

  // What the listener records is declared before the rig, so it outlives the application whose event
  // thread may still deliver a transition while the fixture is taken down.
  std::mutex m;
  std::vector<std::string> phases;
  std::vector<std::uint32_t> revisions;
  srvtest::Rig rig;
  std::shared_ptr<runtime::VirtualTime> vt = std::make_shared<runtime::VirtualTime>();
  std::string url;
  std::optional<base::Secret> password;
  std::string binding;
  pid_t first_pid = 0;
};

TEST_F(Watcher, AKilledServiceIsReplacedOnItsPortAndTheFrontEndSeesEachPhase) {
  Driver driver(vt);
  const auto old = owned();
  ASSERT_TRUE(old);
  const auto port = rig.records("listening").at(0).at("port");
  ::kill(first_pid, SIGKILL);

  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "restored"; }, 30s)) << phase();
  EXPECT_EQ(phases_after(3), (std::vector<std::string>{"waiting", "restarting", "restored"}));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(revisions, (std::vector<std::uint32_t>{1, 2, 3}));
  }
  const auto r = record();
  EXPECT_EQ(r.notice.attempt, 1u);
  EXPECT_EQ(r.notice.limit, 3u);
  EXPECT_FALSE(r.notice.reason);
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.owner_binding, binding);
  EXPECT_EQ(r.authorized_binding, binding);

  // Same port, same password: the front end's connection data stay valid.
  ASSERT_EQ(starts(), 2u);
  EXPECT_EQ(rig.records("listening").at(1).at("port"), port);
  const auto now = owned();
  ASSERT_TRUE(now);
  EXPECT_FALSE(server::same_child(*now, old->lifecycle));
  EXPECT_EQ(now->owner, binding);
  auto healthy = runtime::block_on(rig.rt(), server::is_healthy(url, password));
  EXPECT_TRUE(healthy.value_or(false));
}

// A development run's faster clock (the speed switch): the health check's limit is real time, so a
// hung service's timed-out probe must not read as a pause longer than the failure streak's gap, or
// its failures would never add up to an attempt.
class SpedUpWatcher : public Watcher {
 protected:
  static constexpr unsigned speed = 50;
  sr::WatcherTime watcher_time() override { return sr::WatcherTime{recovery::faster_time(speed), speed}; }
};

TEST_F(SpedUpWatcher, AHungServiceIsReplacedOnTheFasterClock) {
  rig.set_scenario(R"({"health": "hang"})");
  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "waiting"; }, 15s)) << phase();
  EXPECT_EQ(record().notice.attempt, 1u);
  EXPECT_GE(health_probes(), std::size_t(sr::failure_limit));
}

TEST(ProbeLimit, ShortenedInStepWithTheClockButNotBelowALoopbackAnswer) {
  EXPECT_EQ(sr::probe_limit(7000ms, 1), 7000ms);
  EXPECT_EQ(sr::probe_limit(7000ms, 20), 350ms);
  EXPECT_EQ(sr::probe_limit(7000ms, 10000), sr::min_sped_up_probe_limit);
  EXPECT_EQ(sr::probe_limit(20ms, 50), 20ms) << "never longer than the real limit";
}

TEST_F(Watcher, AServiceThatRecoversDuringTheBackOffIsKept) {
  logging::ScopedCapture capture;
  rig.set_scenario(R"({"health": {"status": 503}})");
  Driver driver(vt);
  // The back-off's first currency pause: the service answers again before its one probe.
  driver.set_before([&](runtime::Duration next) {
    if (next == sr::currency_poll && phase() == "waiting")
      rig.set_scenario("{}");
  });
  const auto before = vt->steady_now();
  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "restored"; }, 30s)) << phase();
  EXPECT_EQ(phases_after(2), (std::vector<std::string>{"waiting", "restored"}));
  EXPECT_EQ(record().notice.attempt, 1u);
  EXPECT_EQ(starts(), 1u);
  // Six failed probes 5 s apart, then the 2 s back-off.
  EXPECT_GE(vt->steady_now() - before, 32s);
  // Six times the same failure: logged once.
  EXPECT_EQ(logged(capture, "Local service health probe failed").size(), 1u);
  EXPECT_EQ(logged(capture, "Local service still unhealthy after backoff").size(), 0u);
}

TEST_F(Watcher, AServiceThatKeepsFailingBlocksRecoveryAfterThreeAttempts) {
  // Every replacement fails its probes and soon exits.
  rig.set_scenario(R"({"health": {"status": 503}, "exitAfterMs": {"ms": 50, "code": 1}})");
  Driver driver(vt);
  ::kill(first_pid, SIGKILL);
  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "blocked"; }, 60s)) << phase();
  const auto r = record();
  EXPECT_FALSE(r.active);
  EXPECT_EQ(r.notice.reason, "Repeated local service failures. Review the logs before retrying.");
  EXPECT_EQ(r.notice.attempt, 3u);
  EXPECT_EQ(starts(), 4u);
  // The front end's status reads the same notice.
  auto status = sr::status(rig.handle);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->phase, "blocked");
  EXPECT_EQ(status->reason, r.notice.reason);
  const std::vector<std::string> attempt = {"waiting", "restarting", "checking"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i)
    expected.insert(expected.end(), attempt.begin(), attempt.end());
  expected.push_back("blocked");
  EXPECT_EQ(phases_after(expected.size()), expected);

  // Blocked: time goes on and nothing is restarted until a retry.
  const auto at = vt->steady_now();
  ASSERT_TRUE(fwtest::eventually([&] { return vt->steady_now() - at >= 60s; }, 30s));
  EXPECT_EQ(starts(), 4u);
  EXPECT_EQ(phase(), "blocked");

  auto retried = sr::retry(rig.handle);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->phase, "checking");
  EXPECT_EQ(retried->attempt, 0u);
  // The watcher is still there: the next probe finds the exited replacement and starts attempt 1.
  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "waiting"; }, 30s)) << phase();
  EXPECT_EQ(record().notice.attempt, 1u);
}

TEST_F(Watcher, AReplacementThatNeverAnswersDoesNotStayRestarting) {
  Driver driver(vt, 3ms);
  rig.set_scenario(R"({"health": {"status": 503}})");
  ::kill(first_pid, SIGKILL);
  ASSERT_TRUE(fwtest::eventually([&] { return seen_phases().size() >= 3; }, 60s)) << phase();
  EXPECT_EQ(phases_after(3), (std::vector<std::string>{"waiting", "restarting", "checking"}));
  EXPECT_EQ(starts(), 2u);
  const auto now = owned();
  ASSERT_TRUE(now);
  EXPECT_FALSE(server::owned_service_exited(*now));
}

TEST_F(Watcher, AnOldServiceThatWillNotStopIsNeverReplaced) {
  // The child's lifecycle task never hears the stop request: the process keeps running.
  auto dead_end = runtime::channel<server::Unit>(1);
  {
    auto held = rig.handle.state<server::ServerState>().owned->lock();
    ASSERT_TRUE(held && **held);
    (**held)->stop = dead_end.sender;
  }
  rig.set_scenario(R"({"health": {"status": 503}})");
  Driver driver(vt);
  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "blocked"; }, 60s)) << phase();
  const auto r = record();
  EXPECT_EQ(r.notice.reason,
            "Local service recovery could not safely continue. Your saved data was preserved; review desktop "
            "logs.");
  EXPECT_FALSE(r.active);
  EXPECT_EQ(phases_after(3), (std::vector<std::string>{"waiting", "restarting", "blocked"}));
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(dead_end.receiver.try_recv());  // the stop was asked for
  EXPECT_EQ(::kill(first_pid, 0), 0);
}

TEST_F(Watcher, AQuitDuringAReplacementEndsTheAttemptAndLeavesTheGateFree) {
  rig.set_scenario(R"({"health": {"status": 503}})");
  Driver driver(vt);
  std::atomic<bool> quitting{false};
  // The quit begins as soon as the old service is being replaced.
  driver.set_before([&](runtime::Duration) {
    if (!quitting && phase() == "restarting") {
      auto held = rig.handle.state<task_shutdown::Shutdown>().state.lock();
      ASSERT_TRUE(held);
      (*held)->phase = task_shutdown::ShutdownPhase::Ready;
      quitting = true;
    }
  });
  ::kill(first_pid, SIGKILL);
  ASSERT_TRUE(fwtest::eventually([&] { return quitting.load(); }, 60s)) << phase();
  // The watcher gives up at its next currency test and never holds the quit's lock while it waits.
  const auto at = vt->steady_now();
  ASSERT_TRUE(fwtest::eventually([&] { return vt->steady_now() - at >= 90s; }, 30s));
  EXPECT_EQ(phase(), "restarting");
  EXPECT_LE(starts(), 2u);
  EXPECT_TRUE(rig.handle.state<task_shutdown::Shutdown>().state.try_lock());
  EXPECT_EQ(sr::retry(rig.handle).error(), sr::preparing_to_quit_text);
  auto stopped = sr::stop(rig.handle);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, "stopped");
}

TEST_F(Watcher, StopEndsTheBackOffAtOnceAndNothingFollows) {
  rig.set_scenario(R"({"health": {"status": 503}})");
  Driver driver(vt);
  std::atomic<bool> stopped{false};
  driver.set_before([&](runtime::Duration next) {
    if (!stopped && next == sr::currency_poll && phase() == "waiting") {
      ASSERT_TRUE(sr::stop(rig.handle));
      stopped = true;
    }
  });
  ASSERT_TRUE(fwtest::eventually([&] { return stopped.load(); }, 60s));
  const auto at = vt->steady_now();
  ASSERT_TRUE(fwtest::eventually([&] { return vt->steady_now() - at >= 60s; }, 30s));
  EXPECT_EQ(phases_after(2), (std::vector<std::string>{"waiting", "stopped"}));
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(record().active);
}

// A service whose health fails for a while and then passes: below six failures in a row nothing
// happens and the streak is forgotten; at six an attempt begins, and the service answering during
// its back-off is kept.
struct FailingThenPassing {
  std::size_t failures;
  std::vector<std::string> phases;
};

class HealthFailsThenPasses : public Watcher, public ::testing::WithParamInterface<FailingThenPassing> {};

TEST_P(HealthFailsThenPasses, OnlySixFailuresInARowBeginAnAttempt) {
  const auto& c = GetParam();
  const std::size_t before = health_probes();
  rig.set_scenario(R"({"health": {"status": 503}})");
  Driver driver(vt);
  std::atomic<bool> answering{false};
  driver.set_before([&](runtime::Duration) {
    if (!answering && health_probes() - before >= c.failures) {
      rig.set_scenario("{}");
      answering = true;
    }
  });
  ASSERT_TRUE(fwtest::eventually([&] { return answering.load(); }, 60s));
  const auto at = vt->steady_now();
  ASSERT_TRUE(fwtest::eventually([&] { return vt->steady_now() - at >= 60s; }, 30s));
  EXPECT_EQ(seen_phases(), c.phases);
  const auto r = record();
  EXPECT_EQ(r.failures, 0u);
  EXPECT_EQ(r.notice.attempt, c.phases.empty() ? 0u : 1u);
  EXPECT_TRUE(r.active);
  EXPECT_EQ(starts(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streaks, HealthFailsThenPasses,
                         ::testing::Values(FailingThenPassing{1, {}}, FailingThenPassing{5, {}},
                                           FailingThenPassing{6, {"waiting", "restored"}}),
                         [](const auto& info) { return "After" + std::to_string(info.param.failures); });

TEST_F(Watcher, AReplacementThatRefusesToStopIsNeverReplacedInTurn) {
  logging::ScopedCapture capture;
  Driver driver(vt);
  ::kill(first_pid, SIGKILL);
  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "restored"; }, 30s)) << phase();
  ASSERT_EQ(starts(), 2u);
  const auto replacement_pid =
      static_cast<pid_t>(rig.records("start")[1].at("pid").to_number<std::int64_t>());

  // The replacement's lifecycle task never hears a stop request; then its health fails.
  auto dead_end = runtime::channel<server::Unit>(1);
  {
    auto held = rig.handle.state<server::ServerState>().owned->lock();
    ASSERT_TRUE(held && **held);
    (**held)->stop = dead_end.sender;
  }
  rig.set_scenario(R"({"health": {"status": 503}})");

  ASSERT_TRUE(fwtest::eventually([&] { return phase() == "blocked"; }, 60s)) << phase();
  EXPECT_EQ(phases_after(6), (std::vector<std::string>{"waiting", "restarting", "restored", "waiting",
                                                       "restarting", "blocked"}));
  const auto r = record();
  EXPECT_EQ(r.notice.attempt, 2u);
  EXPECT_EQ(r.notice.reason, std::string(sr::cannot_continue_reason));
  EXPECT_TRUE(dead_end.receiver.try_recv()) << "the stop was asked of the replacement";
  EXPECT_EQ(::kill(replacement_pid, 0), 0);
  EXPECT_EQ(starts(), 2u) << "no third service beside a running one";
  EXPECT_EQ(logged(capture, "Local service recovery stopped"),
            (std::vector<std::vector<std::pair<std::string, std::string>>>{
                {{"error", "The previous service has not exited; no replacement was started"}}}));
}

}  // namespace
