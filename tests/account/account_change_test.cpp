// Account changes: the device id on first use, binding a sign-in, and the desktop-account client's
// lease.

#include "account_fixture.hpp"
#include "local_service/server_state.hpp"
#include "runtime/channels.hpp"

namespace {

using namespace accttest;
using device_authority::VerificationFailure;

constexpr std::string_view kUuidChars = "0123456789abcdef-";

TEST_F(AccountTest, DeviceIdIsMadeOnceAndKept) {
  load();
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("tok-1")));
  auto first = desktop_account::get_device_id(handle());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 36u);
  EXPECT_EQ(first->find_first_not_of(kUuidChars), std::string::npos);
  EXPECT_EQ((*first)[14], '4') << "a version 4 UUID";
  EXPECT_EQ(snapshot().revision, 1u);
  EXPECT_FALSE(snapshot().signed_in);
  EXPECT_TRUE(snapshot().synced);
  EXPECT_EQ(opened_store(), json::parse("{\"deviceId\":\"" + *first + "\"}"))
      << "the token went with the change";

  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("tok-2")));
  EXPECT_EQ(desktop_account::get_device_id(handle()), *first);
  EXPECT_EQ(snapshot().revision, 1u) << "only the first call is a change";
  EXPECT_TRUE(desktop_account::read_gateway_token(handle()));

  // The next start keeps it.
  desktop_account::testing::reset_account_state();
  load();
  EXPECT_EQ(desktop_account::get_device_id(handle()), *first);
}

TEST_F(AccountTest, MakingTheDeviceIdMakesEarlierKeysStale) {
  load();
  const auto before = desktop_account::binding_key(snapshot());
  ASSERT_TRUE(desktop_account::get_device_id(handle()));
  auto r = desktop_account::save_credentials_if_current(handle(), before);
  EXPECT_EQ(r.error(), "The account changed before this sign-in completed");
}

TEST_F(AccountTest, DeviceContextMakesTheIdAndGivesTheKeyWithoutASignIn) {
  load();
  auto context = desktop_account::device_context(handle());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->first, snapshot().device_id->expose());
  EXPECT_EQ(context->second, desktop_account::binding_key(snapshot()));
  EXPECT_FALSE(*desktop_account::current_binding()) << "the context key is formed, not bound";

  auto key = desktop_account::save_credentials(handle(), context->second);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*desktop_account::current_binding(), *key);
  EXPECT_EQ(snapshot().revision, 2u);
  EXPECT_EQ(opened_store().at("deviceId"), json::value(context->first));
}

TEST_F(AccountTest, ASignInBindsANewKeyAndRefusesStaleOnes) {
  write_store(R"({"deviceId":"dev-1","gatewayToken":"x"})");
  load();
  const std::string first = bind();
  EXPECT_EQ(first, snapshot().instance + ":1");
  EXPECT_EQ(opened_store(), json::parse(R"({"deviceId":"dev-1"})"));
  const std::string second = bind();
  EXPECT_NE(second, first);

  EXPECT_EQ(desktop_account::save_credentials(handle(), first).error(),
            "The account changed before this sign-in completed");
  // The expected key is compared without looking at the flags.
  {
    auto held = desktop_account::state();
    (*held)->synced = false;
    (*held)->signed_in = false;
  }
  auto third = desktop_account::save_credentials(handle(), second);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(snapshot().revision, 3u);
}

TEST_F(AccountTest, ASignInAfterTheLocalServiceWasSetUpNeedsARestart) {
  load();
  handle().manage_with<server::ServerState>(runtime::SharedOneShot<server::ConnectionOutcome>());
  EXPECT_EQ(desktop_account::save_credentials_if_current(handle(), std::nullopt).error(),
            "Sign out and restart Brevaro before changing the local service account");
  EXPECT_EQ(snapshot().revision, 0u);
}

TEST_F(AccountTest, ASignInForgetsTheAccountTheModelConnectionExpected) {
  load();
  int calls = 0;
  std::uint64_t revision_seen = 99;
  handle().manage(desktop_account::SignInBindingHook{[&] {
    ++calls;
    // Called with no account lock but the transition lock held, before the save.
    auto held = desktop_account::state();
    ASSERT_TRUE(held);
    revision_seen = (*held)->revision;
  }});
  bind();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(revision_seen, 0u);
  ASSERT_TRUE(desktop_account::get_device_id(handle()));
  EXPECT_EQ(calls, 1) << "making the device id is no sign-in";
}

TEST_F(AccountTest, ABrokenTransitionLockRefusesEveryChange) {
  load();
  desktop_account::detail::transition_lock().lock()->poison();
  EXPECT_EQ(desktop_account::get_device_id(handle()).error(), "The account store is unavailable");
  EXPECT_EQ(desktop_account::save_credentials_if_current(handle(), std::nullopt).error(),
            "The account store is unavailable");
  EXPECT_EQ(desktop_account::device_context(handle()).error(), "The account store is unavailable");
}

TEST_F(AccountTest, AFailedSignInSaveStillMakesTheOldKeyStale) {
  write_store(R"({"deviceId":"dev-1"})");
  load();
  const std::string key = bind();
  fs::remove(store_path());
  fs::create_directories(store_path() / "blocked");
  EXPECT_EQ(desktop_account::save_credentials(handle(), key).error(),
            "Native credential storage could not be saved");
  EXPECT_FALSE(*desktop_account::current_binding());
  auto gated = desktop_account::with_current_account(key, [] { return std::expected<int, std::string>(1); });
  EXPECT_EQ(gated.error(), "The account changed before sign-in completed");
}

// ---------------------------------------------------------------------------------------------------
// The lease

TEST_F(AccountTest, AChangeTakesAndReturnsTheLeaseAndWakesVerifications) {
  load();
  auto client = register_client();
  auto watcher = client->subscribe();
  {
    auto inner = client->inner.lock();
    (*inner)->in_flight = 0;
    (*inner)->status = device_authority::status_of(VerificationFailure::Rejected);
    (*inner)->last_change_failed = true;
  }
  bind();
  auto inner = client->inner.lock();
  EXPECT_EQ((*inner)->generation, 2u) << "reset at begin and at finish";
  EXPECT_FALSE((*inner)->lease);
  EXPECT_FALSE((*inner)->in_flight);
  EXPECT_FALSE((*inner)->last_change_failed) << "a finished change clears the mark";
  EXPECT_EQ((*inner)->status, device_authority::no_status);
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.borrow_and_update(), 2u);
}

TEST_F(AccountTest, AClosedClientOrAHeldLeaseRefusesTheChangeBeforeTheSave) {
  write_store(R"({"deviceId":"dev-1"})");
  load();
  auto client = register_client();
  device_authority::close(*client);
  const auto before = snapshot();
  EXPECT_EQ(desktop_account::save_credentials_if_current(handle(), std::nullopt).error(),
            "Another account change is still in progress");
  EXPECT_EQ(snapshot().revision, before.revision);
  {
    auto inner = client->inner.lock();
    EXPECT_EQ((*inner)->generation, 2u) << "the refused begin still reset the published state";
    (*inner)->closed = false;
    (*inner)->lease = 7;
  }
  EXPECT_EQ(desktop_account::save_credentials_if_current(handle(), std::nullopt).error(),
            "Another account change is still in progress");
  EXPECT_EQ(desktop_account::get_device_id(handle()), "dev-1") << "an existing id needs no change";
  EXPECT_EQ(client->inner.lock().value()->lease, 7u) << "another change's lease is left alone";

  client->inner.lock()->poison();
  EXPECT_EQ(desktop_account::save_credentials_if_current(handle(), std::nullopt).error(),
            "Another account change is still in progress");
  EXPECT_EQ(snapshot().revision, before.revision);
}

TEST_F(AccountTest, AChangeThatFailsAfterTheLeaseMarksTheClient) {
  write_store(R"({"deviceId":"dev-1"})");
  load();
  auto client = register_client();
  fs::remove(store_path());
  fs::create_directories(store_path() / "blocked");
  EXPECT_EQ(desktop_account::save_credentials_if_current(handle(), std::nullopt).error(),
            "Native credential storage could not be saved");
  {
    auto inner = client->inner.lock();
    EXPECT_FALSE((*inner)->lease);
    EXPECT_TRUE((*inner)->last_change_failed);
    EXPECT_EQ((*inner)->status, device_authority::status_of(VerificationFailure::Persistence));
    EXPECT_EQ((*inner)->generation, 2u);
  }
  // A later change that succeeds clears it.
  fs::remove_all(store_path());
  bind();
  EXPECT_FALSE(client->inner.lock().value()->last_change_failed);
}

TEST_F(AccountTest, ALostLeaseFailsTheChangeButTheSaveStands) {
  load();
  auto client = register_client();
  // Something resets the client's lease while the change runs.
  handle().manage(desktop_account::SignInBindingHook{[&] { client->inner.lock().value()->lease = 99; }});
  EXPECT_EQ(desktop_account::save_credentials_if_current(handle(), std::nullopt).error(),
            "The account changed while its credentials were being saved");
  const auto s = snapshot();
  EXPECT_TRUE(s.signed_in);
  EXPECT_TRUE(s.synced);
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(opened_store().at("deviceId"), json::value(s.device_id->expose()));
  EXPECT_EQ(client->inner.lock().value()->lease, 99u) << "the slot is left as it was";
  // The id is there: no new change.
  client->inner.lock().value()->lease.reset();
  EXPECT_EQ(desktop_account::get_device_id(handle()), s.device_id->expose());
  EXPECT_EQ(snapshot().revision, 1u);
}

TEST_F(AccountTest, LeaseGuardReleasesOnlyItsOwnGeneration) {
  load();
  auto client = register_client();
  {
    auto lease = desktop_account::begin_account_change(handle());
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->empty());
    EXPECT_EQ(client->inner.lock().value()->lease, lease->generation());
    // A second change meanwhile is refused (and resets the published state, which leaves the slot).
    EXPECT_EQ(desktop_account::begin_account_change(handle()).error(),
              "Another account change is still in progress");
    client->inner.lock().value()->lease = lease->generation() + 10;
  }
  auto inner = client->inner.lock();
  EXPECT_FALSE((*inner)->last_change_failed) << "the slot held another generation";
  EXPECT_TRUE((*inner)->lease);
}

TEST_F(AccountTest, WithoutAClientTheLeaseIsEmpty) {
  load();
  handle().manage(device_authority::RegisteredClient{});
  auto lease = desktop_account::begin_account_change(handle());
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->empty());
  EXPECT_TRUE(desktop_account::finish_account_change(*lease));
  bind();
}

TEST_F(AccountTest, ClosingAtTheLastGenerationIsFinal) {
  auto client = std::make_shared<device_authority::DesktopAccountClient>();
  {
    auto inner = client->inner.lock();
    (*inner)->generation = std::numeric_limits<std::uint64_t>::max();
    device_authority::publish_status(*client, **inner, device_authority::no_status);
    EXPECT_TRUE((*inner)->closed);
    EXPECT_EQ((*inner)->status, device_authority::status_of(VerificationFailure::Closed));
    EXPECT_EQ((*inner)->generation, std::numeric_limits<std::uint64_t>::max());
  }
  EXPECT_EQ(client->published_generation(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
