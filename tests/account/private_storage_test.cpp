// Private storage stays locked on this platform: its questions get their fixed answers, the
// workspace commands answer after their window checks, and the local service's database is looked
// for where the service keeps it.

#include "account/private_storage.hpp"
#include "startup/startup_state.hpp"

#include <cstdlib>

#include "account/account_commands.hpp"
#include "account_fixture.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace accttest;
using ipctest::err;
using ipctest::ok;

TEST_F(AccountTest, PrivateStorageIsLockedAlsoForABoundSignIn) {
  load();
  const std::string key = bind();
  ASSERT_FALSE(key.empty());

  EXPECT_TRUE(private_storage::is_locked());
  EXPECT_FALSE(private_storage::root_is_set());
  EXPECT_EQ(private_storage::root(), std::unexpected(std::string("Private storage is locked")));
  EXPECT_EQ(private_storage::require_open_workspace(),
            std::unexpected(std::string("Private storage is locked")));
  EXPECT_EQ(private_storage::sidecar_environment().error(), "Private storage is locked");
  auto owner = private_storage::owner_for_handoff();
  ASSERT_TRUE(owner);
  EXPECT_FALSE(owner->has_value());
  // The blocking-pool check hands back the binding as the account state has it.
  EXPECT_EQ(private_storage::check_in_blocking_task(), desktop_account::current_binding());
  auto binding = private_storage::check_in_blocking_task();
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, std::optional<std::string>(key));
  // Files of a former installation change nothing while storage is locked.
  spit(dir_.path / "home" / "Desktop" / "private" / "legacy-owner.json", R"({"account":"acc_1"})");
  spit(dir_.path / "data" / "migration.json", R"({"phase":"copying"})");
  EXPECT_FALSE(private_storage::legacy_import_pending());
  EXPECT_TRUE(private_storage::lock(handle()));
}

TEST(PrivateStorage, WithoutALoadedAccountTheBindingErrorPassesThrough) {
  desktop_account::testing::reset_account_state();
  EXPECT_EQ(private_storage::check_in_blocking_task(), desktop_account::current_binding());
  EXPECT_FALSE(private_storage::check_in_blocking_task().has_value());
}

TEST(PrivateStorage, ApplicationWindowLabels) {
  struct Case {
    std::string_view webview, window;
    bool accepted;
  };
  const Case cases[] = {
      {"main", "main", true},         {"main-", "main-", true},      {"main-2", "main-2", true},
      {"main-a-b", "main-a-b", true}, {"mainx", "mainx", false},     {"main2", "main2", false},
      {"Main", "Main", false},        {"MAIN-2", "MAIN-2", false},   {"panel", "main", false},
      {"main", "main-2", false},      {"loading", "loading", false}, {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(private_storage::is_application_window(c.webview, c.window), c.accepted)
        << c.webview << " in " << c.window;
}

// The process environment with some variables changed, put back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DatabaseLocation, TheServicesDatabaseIsLookedForWhereTheServiceKeepsIt) {
  fwtest::TempDir dir;
  const fs::path home = dir.path / "home";
  const fs::path xdg = dir.path / "xdg";
  const fs::path student = dir.path / "student" / "data";
  ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", xdg.string());
  using private_storage_location::sidecar_database_exists;

  EXPECT_FALSE(sidecar_database_exists(std::nullopt));
  spit(home / ".local" / "share" / "vuvuver" / "zuduvodazad.db", "");
  EXPECT_FALSE(sidecar_database_exists(std::nullopt)) << "XDG_DATA_HOME wins over the home folder";
  spit(xdg / "vuvuver" / "zuduvodazad.db", "");
  EXPECT_TRUE(sidecar_database_exists(std::nullopt));

  // A signed-in student's database lives under the student's own data folder, whatever XDG says.
  EXPECT_FALSE(sidecar_database_exists(student));
  spit(student / "vuvuver" / "zuduvodazad.db", "");
  EXPECT_TRUE(sidecar_database_exists(student));
  fs::remove(xdg / "vuvuver" / "zuduvodazad.db");
  EXPECT_TRUE(sidecar_database_exists(student));
  EXPECT_FALSE(sidecar_database_exists(std::nullopt));

  // An empty XDG_DATA_HOME is ignored: the home folder's .local/share is used.
  env.set("XDG_DATA_HOME", "");
  EXPECT_TRUE(sidecar_database_exists(std::nullopt));
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_TRUE(sidecar_database_exists(std::nullopt));
  fs::remove(home / ".local" / "share" / "vuvuver" / "zuduvodazad.db");
  EXPECT_FALSE(sidecar_database_exists(std::nullopt));

  // Without a home folder the path cannot be formed: counted as existing, so the start-up waits as
  // for an existing database.
  env.set("HOME", std::nullopt);
  EXPECT_TRUE(sidecar_database_exists(std::nullopt));
}

class WorkspaceCommands : public AccountTest {
 protected:
  WorkspaceCommands() {
    ipc::CommandTable table;
    desktop_account::install_account_commands(table);
    testrig::Options options;
    options.root = dir_.path;
    app_ = std::make_unique<ipctest::TestApp>(std::move(table), std::move(options));
    for (const char* label : {"main-", "main-2", "mainx", "Main", "loading"})
      EXPECT_TRUE(app_->handle.create_window(label, framework::WebviewUrl::app("/index.html")));
    auto main = app_->handle.get_window("main");
    EXPECT_TRUE(main);
    EXPECT_TRUE(
        main->add_child_webview("main-panel", framework::WebviewUrl::app("/panel.html"), {0, 0}, {100, 100}));
  }
  std::unique_ptr<ipctest::TestApp> app_;
};

TEST_F(WorkspaceCommands, TheStorageRootIsNullForAWindowsOwnWebview) {
  for (const char* label : {"main", "main-2", "mainx", "loading"})
    EXPECT_EQ(app_->call("private_storage_root", {}, label), ok(nullptr)) << label;
  EXPECT_EQ(app_->call("private_storage_root", {}, "main-panel"),
            err("Private storage is available only to application windows"));
}

TEST_F(WorkspaceCommands, WorkspaceSettingsAnswerLockedToApplicationWindowsOnly) {
  const auto locked = err("Private storage is locked");
  const auto refused = err("Local workspace settings are available only in application windows");
  struct Case {
    const char* webview;
    bool application;
  };
  for (const Case c : {Case{"main", true}, Case{"main-", true}, Case{"main-2", true}, Case{"mainx", false},
                       Case{"Main", false}, Case{"loading", false}, Case{"main-panel", false}}) {
    const auto expected = c.application ? locked : refused;
    EXPECT_EQ(app_->call("private_workspace_options", {}, c.webview), expected) << c.webview;
    EXPECT_EQ(app_->call("request_private_workspace_choice", {}, c.webview), expected) << c.webview;
  }
  // The choice never opens a window or a dialog.
  EXPECT_EQ(app_->handle.windows().size(), 6u);
}

}  // namespace

namespace {

TEST_F(WorkspaceCommands, AWorkspaceChoiceIsTakenOnlyFromTheSignInWindowOfASignedInStudent) {
  EXPECT_TRUE(app_->handle.create_window("lyceo-sign-in", framework::WebviewUrl::app("/lyceo-sign-in.html")));
  const json::object args{{"id", "r1"}, {"choice", "current"}};
  for (const char* label : {"main", "main-2", "loading"})
    EXPECT_EQ(app_->call("choose_private_workspace", args, label),
              err("Workspace selection is available only in its local application window"))
        << label;
  load();
  EXPECT_EQ(app_->call("choose_private_workspace", args, "lyceo-sign-in"),
            err("Sign in before opening a workspace"));
  // Signed in, the answer goes to the start-up status, which offers no choice here.
  (void)bind();
  ASSERT_TRUE(app_->handle.manage_with<startup_status::Startup>());
  EXPECT_EQ(app_->call("choose_private_workspace", args, "lyceo-sign-in"),
            err("This workspace selection has expired. Use the current window."));
}

}  // namespace
