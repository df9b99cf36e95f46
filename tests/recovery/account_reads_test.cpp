// The account-state reads of the recovery paths before the state is loaded, without a sign-in, and
// with a broken transition lock.

#include <gtest/gtest.h>

#include "account/account_state.hpp"
#include "account/device_authority.hpp"
#include "plugins/store.hpp"
#include "recovery/account_reads.hpp"
#include "support/app_rig.hpp"

namespace {

namespace gr = gateway_recovery;

class AccountReads : public ::testing::Test {
 protected:
  AccountReads() {
    desktop_account::testing::reset_account_state();
    testrig::Options options;
    options.root = dir.path;
    options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    app.emplace(std::move(options));
  }
  ~AccountReads() override { desktop_account::testing::reset_account_state(); }

  fwtest::TempDir dir;
  std::optional<testrig::App> app;
};

TEST_F(AccountReads, BeforeTheStateIsLoaded) {
  EXPECT_EQ(gr::account_snapshot().error(), desktop_account::not_initialized_text);
  bool asked = false;
  EXPECT_FALSE(gr::stored_gateway_token(app->handle, [&](const auto&) { return asked = true; }));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(desktop_account::native_task_credentials());
}

TEST_F(AccountReads, WithoutASignInTheCredentialsAreNoneNotAnError) {
  desktop_account::load_account_state(app->handle);
  ASSERT_TRUE(desktop_account::get_device_id(app->handle));
  auto credentials = desktop_account::native_task_credentials();
  ASSERT_TRUE(credentials);
  EXPECT_FALSE(*credentials);

  auto snapshot = gr::account_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->signed_in);
  EXPECT_TRUE(snapshot->synced);
  auto held = desktop_account::state();
  ASSERT_TRUE(held);
  EXPECT_EQ(snapshot->binding, desktop_account::binding_key(**held));
}

TEST_F(AccountReads, TheStoredTokenNeedsStoredCredentialsAndAnUnbrokenTransitionLock) {
  desktop_account::load_account_state(app->handle);
  ASSERT_TRUE(desktop_account::write_gateway_token(app->handle, base::Secret("tok-1")));
  auto yes = [](const desktop_account::NativeAccountState&) { return true; };
  auto no = [](const desktop_account::NativeAccountState&) { return false; };
  auto token = gr::stored_gateway_token(app->handle, yes);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expose(), "tok-1");
  EXPECT_FALSE(gr::stored_gateway_token(app->handle, no));

  {
    auto transition = desktop_account::detail::transition_lock().lock();
    ASSERT_TRUE(transition);
    transition->poison();
  }
  EXPECT_FALSE(gr::stored_gateway_token(app->handle, yes));
}

}  // namespace
