// The application as the program assembles it (the real command table, facilities, setup hook and
// start-up supervisor) on the headless backend, in temporary folders: every command that has a body
// in the code base is installed, and the start-up stops at the sign-in gate with only the sign-in
// window, which alone reads the start-up status.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/device_authority.hpp"
#include "ipc/command_list.hpp"
#include "ipc/command_table.hpp"
#include "runtime/runtime.hpp"
#include "server/shutdown_state.hpp"
#include "server/ssh.hpp"
#include "shell/lib.hpp"
#include "startup/init_state.hpp"
#include "support/app_rig.hpp"
#include "support/ipc_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The program's own assembly, running on a thread of its own in a temporary home.
class Assembled {
 public:
  Assembled() {
    fs::create_directories(dir_.path / "run");
    ::chmod((dir_.path / "run").c_str(), 0700);
    std::map<std::string, std::string> vars{{"HOME", (dir_.path / "home").string()},
                                            {"XDG_DATA_HOME", (dir_.path / "data").string()},
                                            {"XDG_CONFIG_HOME", (dir_.path / "config").string()},
                                            {"XDG_CACHE_HOME", (dir_.path / "cache").string()},
                                            {"XDG_STATE_HOME", (dir_.path / "state").string()},
                                            {"XDG_RUNTIME_DIR", (dir_.path / "run").string()},
                                            {"BREVARO_BACKEND", "headless"}};
    auto assembled = lib::assemble(
        rt_, lib::AssemblyOptions{
                 .backend = {}, .env = fwtest::env_of(std::move(vars)), .reexec_on_restart = false});
    if (!assembled) {
      ADD_FAILURE() << assembled.error();
      return;
    }
    commands = assembled->commands;
    running.emplace(std::move(assembled->app));
    handle = running->handle;
  }
  ~Assembled() {
    running.reset();
    rt_->shutdown();
  }

  bool has_window(std::string_view label) const { return handle.get_window(label).has_value(); }
  ipctest::Answer call(std::string_view cmd, json::value args, std::string_view webview) {
    return ipctest::invoke(handle, cmd, std::move(args), webview).get();
  }

  std::shared_ptr<const ipc::CommandTable> commands;
  std::optional<fwtest::Running> running;
  framework::AppHandle handle;

 private:
  fwtest::TempDir dir_;
  std::shared_ptr<runtime::Runtime> rt_ =
      std::make_shared<runtime::Runtime>(runtime::Options{.workers = 2, .blocking_threads = 2});
};

// The program starts its log once per process, as a real start does, so a second assembly in the same
// process could not set up. Each test assembles in a fresh run of this test program instead (the
// thread-safe death-test style starts one), which answers with exit code 1 when a check failed there.
template <class Body>
void in_fresh_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Assembly, APageMessageReachesTheLogAndTheErrorReportExcerpt) {
  in_fresh_process([] {
    Assembled app;
    ASSERT_TRUE(app.handle.create_window("main", framework::WebviewUrl::app("/index.html")));
    EXPECT_EQ(app.call("frontend_log", json::object{{"message", "page diagnostics 7f3a"}}, "main"),
              ipctest::ok(nullptr));
    // The writer is asynchronous: the excerpt holds the line once it has been written.
    ipctest::Answer excerpt;
    const bool logged = fwtest::eventually(
        [&] {
          excerpt = app.call("error_report_context", json::object{}, "main");
          return excerpt.ok && excerpt.value.is_string() &&
                 std::string_view(excerpt.value.as_string()).find("[frontend] page diagnostics 7f3a") !=
                     std::string_view::npos;
        },
        5s);
    EXPECT_TRUE(logged) << excerpt;
  });
}

// A body that is built but never installed answers "This command is not available yet" to every page:
// the assembled application installs one for every command of the list.
TEST(Assembly, InstallsTheBodyOfEveryCommand) {
  in_fresh_process([] {
    Assembled app;
    ASSERT_TRUE(app.commands);
    for (std::size_t i = 0; i < ipc::kCommandCount; ++i)
      EXPECT_TRUE(app.commands->has_body(static_cast<ipc::Cmd>(i)))
          << ipc::kCommands[i].name << " has no body in the assembled application";
  });
}

// The exit sequence closes the desktop-account client that set-up registered: after it, nothing
// more is asked of the account service.
TEST(Assembly, TheExitSequenceClosesTheDesktopAccountClient) {
  in_fresh_process([] {
    Assembled app;
    auto client = device_authority::registered_client(app.handle);
    ASSERT_TRUE(client);
    EXPECT_NE(device_authority::cached_verification(client),
              (std::unexpected(device_authority::VerificationFailure::Closed)));
    const auto& hooks = task_shutdown::exit_hooks(app.handle);
    ASSERT_TRUE(hooks.close_account_client);
    hooks.close_account_client(app.handle);
    EXPECT_EQ(device_authority::cached_verification(client),
              (std::unexpected(device_authority::VerificationFailure::Closed)));
  });
}

TEST(Assembly, RightAfterSetupOnlyTheSignInWindowIsOpenAndReadsTheStatus) {
  in_fresh_process([] {
    Assembled app;
    ASSERT_TRUE(fwtest::eventually([&] { return app.has_window("lyceo-sign-in"); }));
    // Waiting for a sign-in starts nothing of the local service: no loading window, no service states.
    EXPECT_FALSE(app.has_window("loading"));
    EXPECT_FALSE(app.has_window("main"));
    EXPECT_EQ(app.handle.try_state<InitState>(), nullptr);
    EXPECT_EQ(app.handle.try_state<ssh::SshState>(), nullptr);

    EXPECT_EQ(app.call("get_startup_status", json::object{}, "lyceo-sign-in"),
              ipctest::ok(json::parse(
                  R"({"phase":"openingStorage","error":null,"canRetry":false,"workspace":null})")));
    // The main window's family may neither read the status nor ask for another attempt.
    ASSERT_TRUE(app.handle.create_window("main", framework::WebviewUrl::app("/index.html")));
    EXPECT_EQ(app.call("get_startup_status", json::object{}, "main"),
              ipctest::err("Command get_startup_status not allowed by ACL"));
    EXPECT_EQ(app.call("retry_startup", json::object{}, "main"),
              ipctest::err("Command retry_startup not allowed by ACL"));
  });
}

}  // namespace
