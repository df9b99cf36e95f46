// The model-connection recovery's rules on its state (a new expected account, the current ticket, an
// account change), the codes a watch treats as final, the workspace-owner check and the hand-off's
// answers for each verification failure.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account/account_state.hpp"
#include "recovery/connection_commands.hpp"
#include "recovery/model_connection.hpp"

namespace {

namespace gr = gateway_recovery;

gr::OwnedServiceRecord service() {
  return gr::OwnedServiceRecord{.url = "http://127.0.0.1:4100",
                                .password = base::Secret("pw"),
                                .owner_binding = "i:1",
                                .spawn_value = 42,
                                .control = {},
                                .lifecycle = server::make_lifecycle(),
                                .private_store = std::nullopt,
                                .gateway_ready = true};
}

TEST(RecoveryRules, ANewExpectedAccount) {
  struct Case {
    const char* name;
    std::optional<gr::ExpectedAccount> expected;
    std::optional<std::string> authorized;
    bool with_service;
    std::optional<std::string> spawn_binding;
    gr::ExpectedAccount offered;
    // The answer: an error, no ticket, or a ticket; and the state afterwards.
    std::optional<std::string> error;
    bool ticket;
    std::uint64_t generation;
    std::optional<std::string> authorized_after;
  };
  const gr::ExpectedAccount a{"i:1", "acc-a"};
  const std::vector<Case> cases = {
      {"no service: recorded, no ticket", {}, {}, false, {}, a, {}, false, 1, {}},
      {"service spawned under the key: first ticket authorises",
       {},
       {},
       true,
       "i:1",
       a,
       {},
       true,
       1,
       "acc-a"},
      {"service spawned under another key",
       {},
       {},
       true,
       "i:0",
       a,
       "MODEL_CONNECTION_ACCOUNT_CHANGED",
       false,
       0,
       {}},
      {"service without a spawn binding",
       {},
       {},
       true,
       {},
       a,
       "MODEL_CONNECTION_ACCOUNT_CHANGED",
       false,
       0,
       {}},
      {"the same account again changes nothing", a, "acc-a", true, "i:1", a, {}, false, 0, "acc-a"},
      {"another account than the authorised one",
       a,
       "acc-a",
       true,
       "i:1",
       {"i:1", "acc-b"},
       "MODEL_CONNECTION_ACCOUNT_CHANGED",
       false,
       0,
       "acc-a"},
      {"the authorised account under a new key",
       a,
       "acc-a",
       true,
       "i:1",
       {"i:2", "acc-a"},
       {},
       true,
       1,
       "acc-a"},
      {"authorised, no service", {}, "acc-a", false, {}, a, {}, false, 1, "acc-a"},
  };
  for (const Case& c : cases) {
    gr::RecoveryFields state;
    state.expected = c.expected;
    state.authorized_account = c.authorized;
    if (c.with_service)
      state.service = service();
    state.spawn_binding = c.spawn_binding;
    auto answer = gr::notify_account_changed(state, c.offered.binding_key, c.offered.account_id);
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), *c.error) << c.name;
      EXPECT_EQ(state.expected, c.expected) << c.name << ": a refusal leaves expected as it was";
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->has_value(), c.ticket) << c.name;
      EXPECT_EQ(state.expected, c.offered) << c.name;
      if (*answer) {
        EXPECT_EQ((*answer)->generation, state.generation) << c.name;
        EXPECT_EQ((*answer)->account_id, c.offered.account_id) << c.name;
        EXPECT_EQ((*answer)->lifecycle, state.service->lifecycle) << c.name << ": shared, not copied";
      }
    }
    EXPECT_EQ(state.generation, c.generation) << c.name;
    EXPECT_EQ(state.authorized_account, c.authorized_after) << c.name;
  }
}

TEST(RecoveryRules, AnAccountChangeMakesEveryEarlierTicketStale) {
  gr::Recovery recovery;
  std::optional<gr::Ticket> first;
  {
    auto held = recovery.fields.lock();
    (*held)->service = service();
    (*held)->spawn_binding = "i:1";
    first = gr::notify_account_changed(**held, "i:1", "acc-a").value();
  }
  ASSERT_TRUE(first);
  gr::clear_expected_account(recovery);
  auto held = recovery.fields.lock();
  EXPECT_FALSE((*held)->expected);
  EXPECT_EQ((*held)->authorized_account, "acc-a")
      << "the authorised account, the service and its binding stay";
  EXPECT_TRUE((*held)->service);
  EXPECT_FALSE(gr::current_ticket(**held)) << "no ticket without an expected account";
  // The same account verified again gets a new generation: the earlier ticket stays stale.
  auto again = gr::notify_account_changed(**held, "i:1", "acc-a").value();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, first->generation + 2);
}

TEST(RecoveryRules, ABrokenLockSkipsTheAccountChange) {
  gr::Recovery recovery;
  recovery.fields.lock()->poison();
  gr::clear_expected_account(recovery);
  EXPECT_EQ(recovery.fields.lock_ignoring_poison()->generation, 0u);
}

TEST(RecoveryRules, OnlyAChangedAccountOrServiceIsFinal) {
  for (std::string_view code : {gr::account_changed_code, gr::service_changed_code})
    EXPECT_TRUE(gr::is_final_code(code)) << code;
  for (std::string_view code :
       {gr::unavailable_code, gr::timed_out_code, gr::busy_code, gr::paused_code, gr::restart_required_code,
        gr::refresh_failed_code, std::string_view("The account changed before sign-in completed"),
        std::string_view("MODEL_CONNECTION_ACCOUNT_CHANGED ")})
    EXPECT_FALSE(gr::is_final_code(code)) << code;
}

TEST(RecoveryRules, PrivateStoresAgreeOnlyWhenBothAbsentOrEqual) {
  using P = std::optional<std::filesystem::path>;
  EXPECT_TRUE(gr::same_private_store(P(), P()));
  EXPECT_TRUE(gr::same_private_store(P("/a/b"), P("/a/b")));
  EXPECT_FALSE(gr::same_private_store(P("/a/b"), P()));
  EXPECT_FALSE(gr::same_private_store(P(), P("/a/b")));
  EXPECT_FALSE(gr::same_private_store(P("/a/b"), P("/a/c")));
  auto with = gr::with_private_store("k:1");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->first, "k:1");
  EXPECT_FALSE(with->second) << "no private workspace on this platform";
}

TEST(RecoveryRules, TheWorkspaceOwnerCheck) {
  desktop_account::NativeAccountState held;
  held.instance = "i";
  held.revision = 3;
  held.device_id = base::Secret("device-1");
  held.synced = true;
  held.signed_in = true;
  struct Case {
    const char* name;
    std::string key;
    std::optional<gr::WorkspaceOwner> owner;
    bool signed_in;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"current key, no workspace", "i:3", {}, true, {}},
      {"workspace of the same sign-in", "i:3", gr::WorkspaceOwner{"acc-a", "i:3"}, true, {}},
      {"stale key", "i:2", {}, true, std::string(gr::workspace_account_changed_text)},
      {"workspace of another account", "i:3", gr::WorkspaceOwner{"acc-b", "i:3"}, true,
       std::string(gr::workspace_other_sign_in_text)},
      {"workspace of another binding", "i:3", gr::WorkspaceOwner{"acc-a", "i:2"}, true,
       std::string(gr::workspace_other_sign_in_text)},
      {"no sign-in bound", "i:3", {}, false, std::string(gr::sign_in_first_text)},
  };
  for (const Case& c : cases) {
    held.signed_in = c.signed_in;
    auto record = gr::check_workspace_owner(held, c.key, "acc-a", c.owner);
    if (c.error) {
      ASSERT_FALSE(record) << c.name;
      EXPECT_EQ(record.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(record) << c.name << ": " << record.error();
      EXPECT_EQ(record->account_id, "acc-a");
      EXPECT_EQ(record->binding_key, "i:3");
      EXPECT_EQ(record->device_id.expose(), "device-1");
    }
  }
  held.signed_in = true;
  held.synced = false;
  EXPECT_EQ(gr::check_workspace_owner(held, "i:3", "acc-a", std::nullopt).error(),
            desktop_account::snapshot_unsynced_text);
  EXPECT_FALSE(gr::stored_gateway_credentials(held)) << "an unsynced state has no stored credentials";
  held.synced = true;
  auto stored = gr::stored_gateway_credentials(held);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->binding_key, "i:3");
}

TEST(HandoffAnswers, EachVerificationFailure) {
  using F = device_authority::VerificationFailure;
  const std::string sentence = "Your account could not be verified. Try again shortly.";
  const std::vector<std::pair<F, std::string>> cases = {
      {F::Unavailable, "DESKTOP_ACCOUNT_RETRY"},
      {F::TimedOut, "DESKTOP_ACCOUNT_RETRY"},
      {F::Expired, "DESKTOP_ACCOUNT_RETRY"},
      {F::Rejected, "DESKTOP_ACCOUNT_REJECTED"},
      {F::NoCredentials, sentence},
      {F::Credentials, sentence},
      {F::InvalidResponse, sentence},
      {F::ResponseTooLarge, sentence},
      {F::Changed, sentence},
      {F::Canceled, sentence},
      {F::Busy, sentence},
      {F::Persistence, sentence},
      {F::Closed, sentence},
  };
  for (const auto& [failure, answer] : cases)
    EXPECT_EQ(device_authority::handoff_error(failure), answer) << device_authority::failure_name(failure);
}

}  // namespace
