// The account's commands as a page calls them.

#include "account/account_commands.hpp"

#include "account_fixture.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace accttest;
using ipctest::err;
using ipctest::ok;

class AccountCommands : public AccountTest {
 protected:
  std::unique_ptr<ipctest::TestApp> make_app() {
    ipc::CommandTable table;
    desktop_account::install_account_commands(table);
    testrig::Options options;
    options.root = dir_.path;
    options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    return std::make_unique<ipctest::TestApp>(std::move(table), std::move(options));
  }
};

TEST_F(AccountCommands, DeviceIdAndGatewayToken) {
  auto app = make_app();
  EXPECT_EQ(app->call("get_device_id"), err("The account store is not initialized"));
  desktop_account::load_account_state(app->handle);

  auto id = app->call("get_device_id");
  ASSERT_TRUE(id.ok) << id;
  ASSERT_TRUE(id.value.is_string());
  EXPECT_EQ(id.value.as_string().size(), 36u);
  EXPECT_EQ(app->call("get_device_id"), id);

  const json::object stale{{"gatewayToken", "tok"}, {"expectedRevision", "x:1"}};
  EXPECT_EQ(app->call("save_gateway_token_if_current", stale),
            err("The account changed before its gateway token could be saved"));
  auto key = desktop_account::save_credentials_if_current(app->handle, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(app->call("save_gateway_token_if_current", {{"gatewayToken", "a b"}, {"expectedRevision", *key}}),
            err("Invalid gateway token"));
  EXPECT_EQ(
      app->call("save_gateway_token_if_current", {{"gatewayToken", "tok-1"}, {"expectedRevision", *key}}),
      ok(nullptr));
  auto stored = desktop_account::read_gateway_token(app->handle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->expose(), "tok-1");
  EXPECT_FALSE(app->call("save_gateway_token_if_current", {{"gatewayToken", "tok-1"}}).ok)
      << "a missing argument is the layer's own error";
}

}  // namespace
