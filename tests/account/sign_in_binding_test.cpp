// What the assembly wires around the account: a new sign-in makes the model-connection recovery
// forget the account it expected, and the sign-in completion can run inside a caller's own gate.

#include <chrono>
#include <cstdlib>
#include <future>

#include "account_fixture.hpp"
#include "recovery/recovery_states.hpp"
#include "shell/account_startup.hpp"
#include "shell/sign_in_windows.hpp"
#include "startup/sign_in_gate.hpp"

namespace {

using namespace accttest;

TEST_F(AccountTest, ANewSignInClearsTheAccountTheModelConnectionExpected) {
  load();
  ASSERT_TRUE(handle().manage_with<gateway_recovery::Recovery>());
  auto& recovery = handle().state<gateway_recovery::Recovery>();
  {
    auto fields = recovery.fields.lock();
    ASSERT_TRUE(fields);
    (*fields)->expected = gateway_recovery::ExpectedAccount{"old-key", "account-1"};
    (*fields)->authorized_account = "account-1";
    (*fields)->generation = 7;
  }
  desktop_account::install_client(handle());

  ASSERT_TRUE(desktop_account::get_device_id(handle()));
  EXPECT_EQ(recovery.fields.lock().value()->generation, 7u) << "making the device id binds no sign-in";

  bind();
  {
    auto fields = recovery.fields.lock();
    EXPECT_FALSE((*fields)->expected);
    EXPECT_EQ((*fields)->authorized_account, "account-1") << "only the expected account is forgotten";
    EXPECT_EQ((*fields)->generation, 8u);
  }

  // A broken recovery lock skips the step; the sign-in still binds.
  recovery.fields.lock()->poison();
  const std::string key = bind();
  EXPECT_EQ(*desktop_account::current_binding().value(), key);
}

// The session's install hands the sign-in over while it already holds the gate for the new key: the
// completion's own step must not take the gate again.
TEST_F(AccountTest, TheCompletionStepRunsInsideTheCallersGate) {
  load();
  const std::string key = bind();
  ASSERT_TRUE(handle().manage_with<startup_task::SignInGate>());
  auto inside = std::async(std::launch::async, [&] {
    return desktop_account::with_current_account(
        key, [&] { return desktop_account::complete_sign_in_within_gate(handle(), key, std::nullopt); });
  });
  if (inside.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the completion waited for the gate its caller holds";
    std::_Exit(1);  // the waiting thread can never finish
  }
  auto completed = inside.get();
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(handle().state<startup_task::SignInGate>().current(), key);

  // The gated form still refuses a stale key and still completes a current one.
  EXPECT_EQ(desktop_account::complete_sign_in(handle(), key + "0", std::nullopt).error(),
            "The account changed before sign-in completed");
  EXPECT_TRUE(desktop_account::complete_sign_in(handle(), key, std::nullopt));
  EXPECT_EQ(desktop_account::with_current_account(
                key, [&] { return desktop_account::complete_sign_in_within_gate(handle(), key, 3); })
                .error(),
            "LYCEO_SIGNED_OUT");
}

}  // namespace

namespace {

using namespace accttest;

// Start-up clears a session token left by an earlier run before anything else reads the store: that
// first open must already treat the file as the private store it is.
TEST_F(AccountTest, TheStartUpClearingKeepsTheStorePrivateAndFollowsNoLink) {
  fs::create_directories(store_path().parent_path());
  write_store(R"({"deviceId":"dev-1","gatewayToken":"left-over"})");
  ::chmod(store_path().c_str(), 0600);
  desktop_account::clear_stored_session(handle());
  struct stat st {};
  ASSERT_EQ(::lstat(store_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(store_json().as_object().contains("gatewayToken"));
  EXPECT_EQ(store_json().at("deviceId"), "dev-1");
}

// With no token to clear, the start writes nothing: the store stays the same file, and a first start
// makes none.
TEST_F(AccountTest, TheStartUpClearingLeavesAStoreWithoutATokenAsItWas) {
  desktop_account::clear_stored_session(handle());
  EXPECT_FALSE(fs::exists(store_path()));

  fs::create_directories(store_path().parent_path());
  write_store(R"({"deviceId":"dev-1"})");
  ::chmod(store_path().c_str(), 0600);
  struct stat before {};
  ASSERT_EQ(::lstat(store_path().c_str(), &before), 0);
  desktop_account::clear_stored_session(handle());
  struct stat after {};
  ASSERT_EQ(::lstat(store_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(store_path()), R"({"deviceId":"dev-1"})");
}

TEST_F(AccountTest, TheStartUpClearingNeitherReadsNorReplacesALinkInTheStoresPlace) {
  const fs::path elsewhere = dir_.path / "elsewhere.json";
  spit(elsewhere, R"({"deviceId":"dev-1","gatewayToken":"left-over"})");
  fs::create_directories(store_path().parent_path());
  fs::create_symlink(elsewhere, store_path());
  desktop_account::clear_stored_session(handle());
  EXPECT_TRUE(fs::is_symlink(store_path()));
  EXPECT_EQ(slurp(elsewhere), R"({"deviceId":"dev-1","gatewayToken":"left-over"})");
}

}  // namespace
