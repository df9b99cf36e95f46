#include "startup/startup_state.hpp"

#include <gtest/gtest.h>

#include "wire/wire.hpp"

namespace startup_status {

struct StartupTestAccess {
  static void poison_status(Startup& s) { s.status_.lock().value().poison(); }
  static void poison_choice(Startup& s) { s.choice_.lock().value().poison(); }
  static bool choice_pending(Startup& s) { return s.choice_.lock_ignoring_poison()->has_value(); }
};

namespace {

using private_storage_location::Choice;
using A = StartupTestAccess;

Status status_of(Startup& s) {
  auto st = s.snapshot();
  EXPECT_TRUE(st.has_value());
  return st.value_or(Status{});
}

// Offers a choice and returns the receiving end of its reply.
runtime::OneShotReceiver<Choice> offer(Startup& s, std::string id = "req-1", std::string key = "key-1",
                                       std::string workspace = "ws") {
  auto [tx, rx] = runtime::oneshot<Choice>();
  s.offer_workspace_choice(
      PendingWorkspaceChoice{std::move(id), std::move(key), std::move(workspace), std::move(tx)},
      Workspace{"ws", true});
  return std::move(rx);
}

TEST(StartupStatus, InitialSnapshotJson) {
  Startup s;
  EXPECT_EQ(wire::to_json(status_of(s)),
            R"({"phase":"openingStorage","error":null,"canRetry":false,"workspace":null})");
}

TEST(StartupStatus, FailThenMoveOn) {
  Startup s;
  s.fail("boom", true);
  auto st = status_of(s);
  EXPECT_EQ(st.phase, Phase::Failed);
  EXPECT_EQ(st.error, "boom");
  EXPECT_TRUE(st.can_retry);
  s.set_phase(Phase::StartingService);
  st = status_of(s);
  EXPECT_EQ(st.phase, Phase::StartingService);
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_FALSE(st.can_retry);
}

TEST(StartupStatus, ClosingIsSticky) {
  Startup s;
  s.set_phase(Phase::Closing);
  s.fail("late", true);
  s.set_phase(Phase::Ready);
  s.set_phase(Phase::OpeningStorage);
  EXPECT_EQ(status_of(s).phase, Phase::Closing);
  EXPECT_FALSE(s.begin_retry().has_value());

  s.fail_close("teardown failed");
  auto st = status_of(s);
  EXPECT_EQ(st.phase, Phase::CloseFailed);
  EXPECT_EQ(st.error, "teardown failed");
  EXPECT_TRUE(st.can_retry);

  s.set_phase(Phase::Ready);
  s.fail("late", false);
  st = status_of(s);
  EXPECT_EQ(st.phase, Phase::CloseFailed);
  EXPECT_EQ(st.error, "teardown failed");
  EXPECT_TRUE(st.can_retry);

  // fail_close is accepted whatever the phase; closing always is.
  s.fail_close("again");
  EXPECT_EQ(status_of(s).error, "again");
  s.set_phase(Phase::Closing);
  st = status_of(s);
  EXPECT_EQ(st.phase, Phase::Closing);
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_FALSE(st.can_retry);
}

TEST(StartupStatus, BeginRetry) {
  const std::string refused(retry_refused);
  {
    Startup s;
    s.fail("x", false);
    EXPECT_EQ(s.begin_retry().error(), refused);
    EXPECT_EQ(status_of(s).phase, Phase::Failed);
  }
  for (auto phase : {Phase::OpeningStorage, Phase::StartingService, Phase::Ready, Phase::Closing}) {
    Startup s;
    s.set_phase(phase);
    EXPECT_EQ(s.begin_retry().error(), refused);
  }
  Startup s;
  s.fail("x", true);
  EXPECT_TRUE(s.begin_retry().has_value());
  auto st = status_of(s);
  EXPECT_EQ(st.phase, Phase::OpeningStorage);
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_FALSE(st.can_retry);
  EXPECT_EQ(s.begin_retry().error(), refused);
}

TEST(StartupStatus, PoisonedStatusLock) {
  Startup s;
  A::poison_status(s);
  EXPECT_EQ(s.snapshot().error(), unavailable);
  EXPECT_EQ(s.begin_retry().error(), unavailable);
  EXPECT_EQ(s.answer_workspace_choice("r", "k", Choice::Current).error(), unavailable);
  s.set_phase(Phase::Ready);  // does nothing and does not hang
  s.fail("x", true);
  s.fail_close("x");
}

TEST(StartupStatus, AnswerAcceptsOnlyTheMatchingPendingChoice) {
  Startup s;
  auto rx = offer(s);
  EXPECT_EQ(status_of(s).phase, Phase::ChoosingWorkspace);
  const std::string expired(selection_expired);
  EXPECT_EQ(s.answer_workspace_choice("req-2", "key-1", Choice::Current).error(), expired);
  EXPECT_EQ(s.answer_workspace_choice("req-1", "KEY-1", Choice::Current).error(), expired);
  EXPECT_EQ(status_of(s).phase, Phase::ChoosingWorkspace);

  EXPECT_TRUE(s.answer_workspace_choice("req-1", "key-1", Choice::Previous).has_value());
  EXPECT_EQ(rx.try_recv().value(), Choice::Previous);
  auto st = status_of(s);
  EXPECT_EQ(st.phase, Phase::OpeningStorage);
  EXPECT_EQ(st.workspace, std::nullopt);
  // Answered once only.
  EXPECT_EQ(s.answer_workspace_choice("req-1", "key-1", Choice::Previous).error(), expired);
}

TEST(StartupStatus, AnswerRefusedOutsideChoosingOrWithEmptyWorkspace) {
  const std::string expired(selection_expired);
  {
    Startup s;
    EXPECT_EQ(s.answer_workspace_choice("req-1", "key-1", Choice::Current).error(), expired);
    EXPECT_EQ(status_of(s).phase, Phase::OpeningStorage);
  }
  {
    Startup s;
    auto rx = offer(s, "req-1", "key-1", "");
    EXPECT_EQ(s.answer_workspace_choice("req-1", "key-1", Choice::Current).error(), expired);
    EXPECT_EQ(status_of(s).phase, Phase::ChoosingWorkspace);
  }
}

TEST(StartupStatus, AnswerWithNobodyWaitingIsInterrupted) {
  Startup s;
  { auto rx = offer(s); }
  EXPECT_EQ(s.answer_workspace_choice("req-1", "key-1", Choice::Current).error(), selection_interrupted);
  EXPECT_EQ(status_of(s).phase, Phase::OpeningStorage);
}

TEST(StartupStatus, EveryPhaseChangeDropsThePendingChoice) {
  auto with_choice = [](auto change) {
    Startup s;
    auto rx = offer(s);
    change(s);
    EXPECT_FALSE(A::choice_pending(s));
    EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::closed);
  };
  with_choice([](Startup& s) { s.set_phase(Phase::StartingService); });
  with_choice([](Startup& s) { s.fail("x", true); });
  with_choice([](Startup& s) { s.fail_close("x"); });
  with_choice([](Startup& s) { s.set_phase(Phase::Closing); });
}

TEST(StartupStatus, PoisonedChoiceLock) {
  Startup s;
  auto rx = offer(s);
  A::poison_choice(s);
  EXPECT_EQ(s.answer_workspace_choice("req-1", "key-1", Choice::Current).error(), selection_unavailable);
  // The status still changes; the slot is left as it was.
  s.set_phase(Phase::Ready);
  EXPECT_EQ(status_of(s).phase, Phase::Ready);
  EXPECT_TRUE(A::choice_pending(s));
}

}  // namespace
}  // namespace startup_status
