#include "shell/startup_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "startup/startup_state.hpp"
#include "support/ipc_app.hpp"

namespace {

using ipctest::err;
using ipctest::ok;

ipc::CommandTable table() {
  ipc::CommandTable t;
  startup::install_startup_status_commands(t);
  return t;
}

TEST(StartupCommands, GetStartupStatusAnswersTheManagedStatus) {
  ipctest::TestApp app(table());
  EXPECT_EQ(app.call("get_startup_status"), err("Startup status is unavailable"));

  ASSERT_TRUE(app.handle.manage_with<startup_status::Startup>());
  EXPECT_EQ(
      app.call("get_startup_status"),
      ok(boost::json::parse(R"({"phase":"openingStorage","error":null,"canRetry":false,"workspace":null})")));

  app.handle.state<startup_status::Startup>().fail("Could not open storage", true);
  EXPECT_EQ(app.call("get_startup_status"),
            ok(boost::json::parse(
                R"({"phase":"failed","error":"Could not open storage","canRetry":true,"workspace":null})")));
}

}  // namespace
