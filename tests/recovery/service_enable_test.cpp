// Enabling the local-service recovery (which sign-in owns the service, which account it acts for,
// one watcher per process) and the three commands of a local chat window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "ipc/command_table.hpp"
#include "recovery/recovery_state.hpp"
#include "recovery/service_enable.hpp"
#include "recovery/service_replace.hpp"
#include "recovery/service_watcher.hpp"
#include "runtime/time_source.hpp"
#include "server/shutdown_gate.hpp"
#include "startup/app_runtime.hpp"
#include "support/ipc_app.hpp"
#include "support/server_rig.hpp"

namespace {

namespace sr = service_recovery;
namespace json = boost::json;
using ipctest::err;
using ipctest::ok;
using namespace std::chrono_literals;

json::value notice_json(std::uint32_t revision, std::string_view phase, std::uint32_t attempt) {
  return json::object{
      {"revision", revision}, {"phase", phase}, {"attempt", attempt}, {"limit", 3}, {"reason", nullptr}};
}

class Commands : public ::testing::Test {
 protected:
  Commands() {
    ipc::CommandTable table;
    sr::install_service_recovery_commands(table);
    app.emplace(std::move(table));
    app->handle.manage_with<sr::Recovery>();
    app->handle.manage_with<task_shutdown::Shutdown>();
    for (const char* label : {"main-", "main-2", "mainx", "main2", "Main", "loading"})
      EXPECT_TRUE(app->handle.create_window(label, framework::WebviewUrl::app("/index.html")));
    auto main = app->handle.get_window("main");
    EXPECT_TRUE(main);
    EXPECT_TRUE(
        main->add_child_webview("main-panel", framework::WebviewUrl::app("/panel.html"), {0, 0}, {100, 100}));
  }
  sr::RecoveryRecord& unsafe_record() { return **app->handle.state<sr::Recovery>().state.lock(); }
  void bind(std::string owner, std::string account) {
    auto held = app->handle.state<sr::Recovery>().state.lock();
    (*held)->owner_binding = std::move(owner);
    (*held)->authorized_binding = std::move(account);
  }
  sr::RecoveryRecord record() { return **app->handle.state<sr::Recovery>().state.lock(); }
  void set_quitting(bool quitting) {
    auto held = app->handle.state<task_shutdown::Shutdown>().state.lock();
    (*held)->phase = quitting ? task_shutdown::ShutdownPhase::Ready : task_shutdown::ShutdownPhase::Idle;
  }

  std::optional<ipctest::TestApp> app;
};

TEST_F(Commands, AnswerOnlyInALocalChatWindowsOwnWebview) {
  struct Case {
    const char* webview;
    bool allowed;
  };
  const auto refused = err(sr::local_chat_only_text);
  for (const Case c :
       {Case{"main", true}, Case{"main-", true}, Case{"main-2", true}, Case{"mainx", false},
        Case{"main2", false}, Case{"Main", false}, Case{"loading", false}, Case{"main-panel", false}}) {
    for (const char* command :
         {"service_recovery_status", "service_recovery_stop", "service_recovery_retry"}) {
      const auto answer = app->call(command, {}, c.webview);
      if (c.allowed)
        EXPECT_NE(answer, refused) << command << " in " << c.webview;
      else
        EXPECT_EQ(answer, refused) << command << " in " << c.webview;
    }
  }
}

TEST_F(Commands, StatusStopAndRetryFollowTheNotice) {
  EXPECT_EQ(app->call("service_recovery_status"), ok(notice_json(0, "idle", 0)));
  // Retry needs the two bindings to agree.
  EXPECT_EQ(app->call("service_recovery_retry"), err(sr::verify_sign_in_text));
  bind("k:1", "k:2");
  EXPECT_EQ(app->call("service_recovery_retry"), err(sr::verify_sign_in_text));
  bind("k:1", "k:1");
  // Idle is neither stopped nor blocked: nothing changes.
  EXPECT_EQ(app->call("service_recovery_retry"), ok(notice_json(0, "idle", 0)));

  {
    auto held = app->handle.state<sr::Recovery>().state.lock();
    (*held)->attempts = 2;
    (*held)->failures = 4;
    (*held)->active = true;
  }
  const auto generation = record().generation;
  EXPECT_EQ(app->call("service_recovery_stop"), ok(notice_json(1, "stopped", 2)));
  EXPECT_FALSE(record().active);
  EXPECT_EQ(app->call("service_recovery_retry"), ok(notice_json(2, "checking", 0)));
  const auto r = record();
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.generation, generation + 2);
  EXPECT_EQ(r.failures, 0u);
  EXPECT_FALSE(r.last_observation);
  // "checking" is not stopped or blocked: a second retry returns the same notice.
  EXPECT_EQ(app->call("service_recovery_retry"), ok(notice_json(2, "checking", 0)));

  // While quitting, retry is refused and stop still works.
  set_quitting(true);
  EXPECT_EQ(app->call("service_recovery_retry"), err(sr::preparing_to_quit_text));
  EXPECT_EQ(app->call("service_recovery_stop"), ok(notice_json(3, "stopped", 0)));
  set_quitting(false);
  EXPECT_EQ(app->call("service_recovery_retry"), ok(notice_json(4, "checking", 0)));
}

TEST(OwnershipRules, WhoMayOwnAndWhenTheWatcherStarts) {
  struct Case {
    const char* what;
    std::optional<std::string> owner;
    std::optional<std::string> account;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"nothing recorded", std::nullopt, std::nullopt, true}, {"the same owner", "k:1", std::nullopt, true},
      {"the same account", std::nullopt, "k:1", true},        {"another owner", "k:0", std::nullopt, false},
      {"another account", std::nullopt, "k:0", false},
  };
  for (const auto& c : cases) {
    sr::RecoveryRecord r;
    r.owner_binding = c.owner;
    r.authorized_binding = c.account;
    auto bound = sr::ownership_error(r, "k:1");
    EXPECT_EQ(bound.has_value(), c.accepted) << c.what;
    if (c.accepted)
      EXPECT_EQ(r.owner_binding, "k:1") << c.what;
    else
      EXPECT_EQ(bound.error(), sr::another_sign_in_text) << c.what;
  }

  sr::RecoveryRecord r;
  EXPECT_TRUE(sr::is_first_enable(r));
  EXPECT_TRUE(r.active);
  EXPECT_FALSE(sr::is_first_enable(r));
  sr::RecoveryRecord stopped;
  stopped.notice.phase = "stopped";
  EXPECT_TRUE(sr::is_first_enable(stopped));
  EXPECT_FALSE(stopped.active);  // a stop issued before the watcher existed stays in force
}

TEST(ReplacementPort, OnlyTheOwnedLoopbackEndpointWithItsPort) {
  struct Case {
    const char* url;
    std::expected<std::uint16_t, std::string> port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4100", 4100},
      {"https://127.0.0.1:4100", 4100},  // the restart does not look at the scheme
      {"http://localhost:4100", std::unexpected(std::string(sr::loopback_required_text))},
      {"http://127.0.0.1", std::unexpected(std::string(sr::missing_port_text))},
      {"not a url", std::unexpected(std::string(sr::invalid_endpoint_text))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sr::replacement_port(c.url), c.port) << c.url;
}

class Enable : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.handle.manage_with<sr::Recovery>();
    rig.handle.manage(sr::WatcherTime{vt});
    rig.handle.manage(startup::AppRuntime{&rig.rt()});
    auto key = desktop_account::current_binding();
    ASSERT_TRUE(key && *key);
    binding = **key;
  }
  void own(std::optional<std::string> owner) {
    lifecycle = server::make_lifecycle();
    stop = rig.own_sidecar(std::move(owner), lifecycle);
  }
  sr::RecoveryRecord record() { return **rig.handle.state<sr::Recovery>().state.lock(); }
  void enable() { sr::enable(rig.handle, "http://127.0.0.1:4100", base::Secret("pw"), binding, false); }

  srvtest::Rig rig;
  std::shared_ptr<runtime::VirtualTime> vt = std::make_shared<runtime::VirtualTime>();
  std::string binding;
  server::Lifecycle lifecycle;
  runtime::Receiver<server::Unit> stop;
};

TEST_F(Enable, TheStartUpEnableTakesTheOwnerFromServerStateAndStartsOneWatcher) {
  own(binding);
  enable();
  auto r = record();
  EXPECT_EQ(r.owner_binding, binding);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.active);
  // The watcher waits for its target (250 ms polls); a second enable starts no other.
  ASSERT_TRUE(vt->wait_for_sleepers(1));
  enable();
  vt->advance(sr::target_poll);
  ASSERT_TRUE(vt->wait_for_sleepers(1));
  EXPECT_EQ(vt->sleepers(), 1u);

  // The account enable for the owner completes the target, and nothing else changes.
  ASSERT_TRUE(sr::enable_for_account(rig.handle, binding));
  ASSERT_TRUE(sr::enable_for_account(rig.handle, binding));
  r = record();
  EXPECT_EQ(r.authorized_binding, binding);
  EXPECT_EQ(r.notice.revision, 0u);
  EXPECT_TRUE(r.active);
}

TEST_F(Enable, AStopBeforeTheStartUpEnableKeepsTheWatcherInactive) {
  ASSERT_TRUE(sr::stop(rig.handle));
  own(binding);
  enable();
  const auto r = record();
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.active);
  EXPECT_EQ(r.notice.phase, "stopped");
}

TEST_F(Enable, AServiceOfAnotherSignInBlocksYetLeavesAWatcherForALaterRetry) {
  ASSERT_TRUE(sr::enable_for_account(rig.handle, binding));  // before any spawn: only the account
  own("someone-else:1");
  enable();
  auto r = record();
  EXPECT_EQ(r.notice.phase, "blocked");
  EXPECT_EQ(r.notice.reason, std::string(sr::another_sign_in_text));
  EXPECT_FALSE(r.active);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(vt->wait_for_sleepers(1));  // the watcher is there, waiting for agreeing bindings
}

TEST_F(Enable, AStartUpEnableThatCannotBindStillLeavesAWatcherThatProbes) {
  own(std::nullopt);  // a record without an owner
  enable();
  auto r = record();
  EXPECT_FALSE(r.owner_binding);
  EXPECT_TRUE(r.started);
  ASSERT_TRUE(vt->wait_for_sleepers(1));
  EXPECT_EQ(sr::enable_for_account(rig.handle, binding).error(), server::no_ownership_text);

  // The service is owned after all (a later spawn for this sign-in): the account enable binds it and
  // the watcher that is already running starts probing.
  own(binding);
  ASSERT_TRUE(sr::enable_for_account(rig.handle, binding));
  vt->set_auto_advance(true, 2ms);
  ASSERT_TRUE(vt->wait_for_pending(sr::probe_interval));
  vt->set_auto_advance(false);
}

TEST_F(Enable, AWatcherThatCannotReadItsTargetKeepsWaitingForIt) {
  own(binding);
  enable();
  ASSERT_TRUE(vt->wait_for_sleepers(1));
  {
    auto held = rig.handle.state<sr::Recovery>().state.lock();
    ASSERT_TRUE(held);
    held->poison();
  }
  // A few polls that fail to read the target: the watcher stays.
  for (int i = 0; i < 3; ++i) {
    vt->advance(sr::target_poll);
    ASSERT_TRUE(vt->wait_for_pending(sr::target_poll));
  }
  rig.handle.state<sr::Recovery>().state.clear_poison();
  ASSERT_TRUE(sr::enable_for_account(rig.handle, binding));
  vt->advance(sr::target_poll);
  EXPECT_TRUE(vt->wait_for_pending(sr::probe_interval));
}

TEST_F(Enable, TheAccountEnableRules) {
  // No service yet: the first account is recorded, another one refused.
  ASSERT_TRUE(sr::enable_for_account(rig.handle, binding));
  EXPECT_EQ(record().authorized_binding, binding);
  EXPECT_EQ(sr::enable_for_account(rig.handle, "other:1").error(), desktop_account::account_changed_text);

  // A service spawned by another sign-in that never enabled recovery is not this account's.
  {
    auto held = rig.handle.state<sr::Recovery>().state.lock();
    (*held)->authorized_binding.reset();
    (*held)->owner_binding.reset();
  }
  own("someone-else:1");
  EXPECT_EQ(sr::enable_for_account(rig.handle, binding).error(), sr::not_authorized_text);
  // Once that sign-in had enabled it, only the model-connection recovery may hand it over; without
  // its record of the service it answers that the account changed.
  {
    auto held = rig.handle.state<sr::Recovery>().state.lock();
    (*held)->authorized_binding = "someone-else:1";
  }
  EXPECT_EQ(sr::enable_for_account(rig.handle, binding).error(), sr::account_changed_code);
  EXPECT_EQ(record().authorized_binding, "someone-else:1");
}

}  // namespace
