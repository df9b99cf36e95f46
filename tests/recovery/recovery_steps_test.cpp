// The local-service recovery steps under the shutdown gate and the recovery gate.

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "recovery/recovery_restart.hpp"
#include "recovery/recovery_steps.hpp"
#include "recovery/service_replace.hpp"
#include "support/server_rig.hpp"

namespace {

namespace sr = service_recovery;
using namespace std::chrono_literals;

sr::MonoTime at(std::chrono::milliseconds t) {
  return std::chrono::duration_cast<sr::MonoTime>(t);
}

TEST(FailureStreak, CountsGapsExitsAndSettling) {
  struct Probe {
    std::chrono::milliseconds t;
    bool healthy;
    bool exited;
    bool restart;
  };
  struct Case {
    const char* what;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"six failures under 30 s apart",
       {{0s, false, false, false},
        {10s, false, false, false},
        {20s, false, false, false},
        {30s, false, false, false},
        {40s, false, false, false},
        {50s, false, false, true}}},
      {"30 s exactly keeps the count, more restarts it",
       {{0s, false, false, false},
        {30s, false, false, false},
        {60s, false, false, false},
        {90s, false, false, false},
        {120s, false, false, false},
        {150001ms, false, false, false},
        {160s, false, false, false}}},
      {"an exited child at once, healthy or not", {{0s, true, true, true}, {1s, false, true, true}}},
      {"a healthy probe clears the streak",
       {{0s, false, false, false},
        {1s, false, false, false},
        {2s, false, false, false},
        {3s, false, false, false},
        {4s, false, false, false},
        {5s, true, false, false},
        {6s, false, false, false}}},
  };
  for (const auto& c : cases) {
    sr::RecoveryRecord r;
    for (std::size_t i = 0; i < c.probes.size(); ++i) {
      const auto& p = c.probes[i];
      EXPECT_EQ(sr::failure_streak(r, at(p.t), p.healthy, p.exited), p.restart) << c.what << " probe " << i;
    }
  }

  // 300 s of uninterrupted health (probes under 30 s apart) forget the attempts; 299 s do not.
  sr::RecoveryRecord r;
  r.attempts = 3;
  for (int s = 0; s <= 299; s += 13)
    sr::failure_streak(r, at(std::chrono::seconds(s)), true, false);
  sr::failure_streak(r, at(299s), true, false);
  EXPECT_EQ(r.attempts, 3u);
  sr::failure_streak(r, at(300s), true, false);
  EXPECT_EQ(r.attempts, 0u);
  // A gap of more than 30 s starts the healthy run again.
  r.attempts = 2;
  sr::failure_streak(r, at(331s), true, false);
  sr::failure_streak(r, at(350s), true, false);
  EXPECT_EQ(r.attempts, 2u);
}

class RecoverySteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = desktop_account::current_binding();
    ASSERT_TRUE(key && *key);
    binding = **key;
    stop = rig.own_sidecar(binding, lifecycle);
    rig.handle.manage_with<sr::Recovery>();
    auto held = recovery().lock();
    ASSERT_TRUE(held);
    auto& r = **held;
    r.active = true;
    r.generation = 4;
    r.owner_binding = binding;
    r.authorized_binding = binding;
    r.authorized_store = sr::AuthorizedStore{std::filesystem::path("/store"), 7};
    r.notice.limit = 3;
    r.notice.phase = "checking";
  }

  base::Mutex<sr::RecoveryRecord>& recovery() { return rig.handle.state<sr::Recovery>().state; }
  sr::RecoveryRecord snapshot() {
    auto held = recovery().lock();
    EXPECT_TRUE(held);
    return held ? **held : sr::RecoveryRecord{};
  }
  void set_phase_of_notice(std::string phase) {
    auto held = recovery().lock();
    (*held)->notice.phase = std::move(phase);
  }
  void mark_exited() {
    auto held = lifecycle->lock();
    **held = true;
  }

  srvtest::Rig rig;
  server::Lifecycle lifecycle = server::make_lifecycle();
  runtime::Receiver<server::Unit> stop;
  std::string binding;
};

TEST_F(RecoverySteps, ProbesAnswerRestartAndAnnounceRestoredFromWaitingPhasesOnly) {
  for (int i = 0; i < 5; ++i) {
    auto probe = sr::record_probe(rig.handle, 4, at(std::chrono::seconds(i)), false);
    ASSERT_TRUE(probe && *probe);
    EXPECT_FALSE(**probe);
  }
  EXPECT_TRUE(**sr::record_probe(rig.handle, 4, at(5s), false));

  struct Case {
    const char* phase;
    bool restored;
  };
  for (const Case c : {Case{"waiting", true}, Case{"restarting", true}, Case{"checking", true},
                       Case{"restored", false}, Case{"blocked", false}, Case{"Waiting", false}}) {
    set_phase_of_notice(c.phase);
    const auto revision = snapshot().notice.revision;
    ASSERT_TRUE(sr::record_probe(rig.handle, 4, at(6s), true));
    const auto after = snapshot().notice;
    EXPECT_EQ(after.revision, c.restored ? revision + 1 : revision) << c.phase;
    EXPECT_EQ(after.phase, c.restored ? "restored" : c.phase);
  }

  // An exited child needs a restart even when the probe was healthy, and is not "restored".
  set_phase_of_notice("waiting");
  mark_exited();
  EXPECT_TRUE(**sr::record_probe(rig.handle, 4, at(7s), true));
  EXPECT_EQ(snapshot().notice.phase, "waiting");
}

TEST_F(RecoverySteps, ProbeWithoutAnOwnedServiceChangesNothing) {
  {
    auto owned = rig.handle.state<server::ServerState>().owned->lock();
    (*owned)->reset();
  }
  auto probe = sr::record_probe(rig.handle, 4, at(1s), false);
  ASSERT_TRUE(probe && *probe);
  EXPECT_FALSE(**probe);
  EXPECT_EQ(snapshot().failures, 0u);
  EXPECT_FALSE(snapshot().last_observation);

  {
    auto owned = rig.handle.state<server::ServerState>().owned->lock();
    owned->poison();
  }
  auto poisoned = sr::record_probe(rig.handle, 4, at(2s), false);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), sr::cannot_inspect_process_text);
  EXPECT_FALSE(snapshot().last_observation);
}

TEST_F(RecoverySteps, AttemptsBackOffThenBlock) {
  for (auto [wait, attempt] : {std::pair{2s, 1u}, std::pair{5s, 2u}, std::pair{15s, 3u}}) {
    {
      auto held = recovery().lock();
      (*held)->failures = 4;
      (*held)->last_observation = at(1s);
    }
    auto step = sr::schedule_attempt(rig.handle, 4);
    ASSERT_TRUE(step && *step);
    EXPECT_FALSE((*step)->blocked);
    EXPECT_EQ((*step)->wait, wait);
    const auto r = snapshot();
    EXPECT_EQ(r.notice.phase, "waiting");
    EXPECT_EQ(r.notice.attempt, attempt);
    EXPECT_FALSE(r.notice.reason);
    EXPECT_EQ(r.failures, 0u);
    EXPECT_FALSE(r.last_observation);
  }
  auto blocked = sr::schedule_attempt(rig.handle, 4);
  ASSERT_TRUE(blocked && *blocked);
  EXPECT_TRUE((*blocked)->blocked);
  const auto r = snapshot();
  EXPECT_FALSE(r.active);
  EXPECT_EQ(r.notice.phase, "blocked");
  EXPECT_EQ(r.notice.reason, std::string(sr::repeated_failures_reason));
  // Disarmed: the watcher's later steps are not applicable.
  EXPECT_EQ(sr::is_current(rig.handle, 4), false);
}

TEST_F(RecoverySteps, SettledHealthStartsTheBackOffAgain) {
  ASSERT_TRUE(sr::schedule_attempt(rig.handle, 4));
  ASSERT_TRUE(sr::schedule_attempt(rig.handle, 4));
  for (int s = 0; s <= 300; s += 20)
    ASSERT_TRUE(sr::record_probe(rig.handle, 4, at(std::chrono::seconds(s)), true));
  EXPECT_EQ(snapshot().attempts, 0u);
  EXPECT_EQ((*sr::schedule_attempt(rig.handle, 4))->wait, 2s);
}

TEST_F(RecoverySteps, NotApplicableAfterReArmingDuringAQuitOrForAnotherSignIn) {
  auto all_not_applicable = [&](std::uint32_t generation, const char* what) {
    const auto before = snapshot();
    EXPECT_EQ(sr::is_current(rig.handle, generation), false) << what;
    EXPECT_EQ(sr::record_probe(rig.handle, generation, at(1s), false), std::nullopt) << what;
    EXPECT_EQ(sr::schedule_attempt(rig.handle, generation)->has_value(), false) << what;
    EXPECT_EQ(sr::block_recovery(rig.handle, generation), false) << what;
    EXPECT_EQ(sr::mark_restored(rig.handle, generation), false) << what;
    bool retired = false;
    auto retire = sr::retire_current_service(rig.handle, generation, binding, [&](sr::RecoveryRecord&) {
      retired = true;
      return std::expected<void, std::string>();
    });
    EXPECT_EQ(retire, std::nullopt) << what;
    EXPECT_FALSE(retired) << what;
    const auto after = snapshot();
    EXPECT_EQ(after.notice.revision, before.notice.revision) << what;
    EXPECT_EQ(after.failures, before.failures) << what;
    EXPECT_EQ(after.attempts, before.attempts) << what;
    EXPECT_EQ(after.active, before.active) << what;
  };
  EXPECT_EQ(sr::is_current(rig.handle, 4), true);
  all_not_applicable(3, "an older generation");

  rig.set_shutdown_phase(task_shutdown::ShutdownPhase::Ready);
  all_not_applicable(4, "during a quit");
  EXPECT_EQ(sr::authorization_snapshot(rig.handle), std::nullopt);
  rig.set_shutdown_phase(task_shutdown::ShutdownPhase::Idle);

  auto snap = sr::authorization_snapshot(rig.handle);
  ASSERT_TRUE(snap && *snap && **snap);
  EXPECT_EQ((**snap)->binding, binding);
  EXPECT_EQ((**snap)->store, (sr::AuthorizedStore{std::filesystem::path("/store"), 7}));

  {
    auto held = recovery().lock();
    (*held)->owner_binding = "someone:2";
  }
  all_not_applicable(4, "an owner other than the authorised sign-in");
  snap = sr::authorization_snapshot(rig.handle);
  ASSERT_TRUE(snap && *snap);
  EXPECT_FALSE(**snap);
}

TEST_F(RecoverySteps, PoisonedLocksAnswerTheirSentences) {
  {
    auto held = recovery().lock();
    held->poison();
  }
  EXPECT_EQ(sr::is_current(rig.handle, 4).error(), sr::unavailable_text);
  EXPECT_EQ(sr::authorization_snapshot(rig.handle).error(), sr::unavailable_text);
  {
    auto held = rig.handle.state<task_shutdown::Shutdown>().state.lock();
    held->poison();
  }
  EXPECT_EQ(sr::schedule_attempt(rig.handle, 4).error(), task_shutdown::cannot_inspect_text);
}

TEST_F(RecoverySteps, RetireAndRestartRunBehindTheAccountGate) {
  auto events = std::make_shared<base::Mutex<std::vector<std::string>>>();
  rig.handle.listen(std::string(sr::transition_event), [events](const framework::Event& e) {
    (*events->lock())->push_back(std::string(e.payload.at("phase").as_string()));
  });
  auto retire = [&](sr::RecoveryRecord& r) -> std::expected<void, std::string> {
    auto retired = sr::retire_service(rig.handle, sr::AttemptContext{binding, std::nullopt}, r);
    if (!retired)
      return std::unexpected(std::move(retired.error()));
    return {};
  };
  auto refused = sr::retire_current_service(rig.handle, 4, "stale:0", retire);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), desktop_account::account_changed_text);
  EXPECT_FALSE(stop.try_recv());

  auto retired = sr::retire_current_service(rig.handle, 4, binding, retire);
  ASSERT_TRUE(retired && *retired) << (retired ? "" : retired.error());
  EXPECT_TRUE(stop.try_recv());
  EXPECT_EQ(snapshot().notice.phase, "restarting");

  sr::RestartOperation<std::string> restart =
      [&](sr::RecoveryRecord& r) -> std::expected<std::string, std::string> {
    if (r.notice.phase != "restarting")
      return base::fail("The owned local process changed during recovery");
    sr::emit_transition(r, rig.handle, "checking", std::nullopt);
    return std::string("http://127.0.0.1:4100");
  };
  auto restarted = sr::restart_current_service(rig.handle, 4, binding, restart);
  ASSERT_TRUE(restarted && *restarted);
  EXPECT_EQ(**restarted, "http://127.0.0.1:4100");
  EXPECT_EQ(sr::restart_current_service(rig.handle, 4, binding, restart).error(),
            "The owned local process changed during recovery");
  // As its own job on the blocking pool, off the caller's thread.
  const auto caller = std::this_thread::get_id();
  sr::RestartOperation<bool> elsewhere = [caller](sr::RecoveryRecord&) -> std::expected<bool, std::string> {
    return std::this_thread::get_id() != caller;
  };
  auto pooled = runtime::block_on(rig.rt(), [&]() {
    return sr::restart_on_blocking_pool<bool>(rig.rt(), rig.handle, 4, binding, elsewhere);
  });
  ASSERT_TRUE(pooled && *pooled && **pooled);
  EXPECT_TRUE(***pooled);
  EXPECT_TRUE(*sr::block_recovery(rig.handle, 4));
  EXPECT_EQ(snapshot().notice.reason, std::string(sr::cannot_continue_reason));

  // The notices reached the pages as framework events, in order.
  std::vector<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 3; ++i) {
    seen = **events->lock();
    if (seen.size() < 3)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"restarting", "checking", "blocked"}));
}

}  // namespace
