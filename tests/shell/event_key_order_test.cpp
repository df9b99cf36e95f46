// Every event and channel message the program sends, as the page receives it through the headless
// backend's driver: its members in their declared order, byte for byte. A payload handed over as an
// untyped value reached the page re-ordered by the writer (its keys sorted), so each row goes through
// the sender's own function and reads the text the page was given.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "browser_panel/browser_panel.hpp"
#include "browser_panel/page_events.hpp"
#include "computer/control_state.hpp"
#include "framework/driver_client.hpp"
#include "ipc/events.hpp"
#include "local_service/server_state.hpp"
#include "lyceo/session_status.hpp"
#include "recovery/recovery_state.hpp"
#include "runtime/channels.hpp"
#include "server/shutdown_state.hpp"
#include "server/sqlite_migration.hpp"
#include "shell/startup_commands.hpp"
#include "startup/init_state.hpp"
#include "support/ipc_app.hpp"
#include "voice/appshots_shortcut_state.hpp"
#include "voice/voice_orb.hpp"
#include "voice/voice_shortcut_state.hpp"
#include "wire/json.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct Row {
  const char* name;  // the event's name, or the channel's message kind
  const char* kind;  // the driver notice that carries it: "event", "eval" (a page event) or "channel"
  std::function<void(ipctest::TestApp&)> send;
  // The payload's text as the page reads it (for a page event: the script that raises it).
  std::string expected;
  // Where the payload carries process-wide state (a shortcut's generation): the text to expect now.
  std::function<std::string()> expected_now = {};
};

// The script of a shortcut's change notice, with the generation its state has now.
std::string shortcut_notice(std::string_view event, std::uint32_t generation) {
  return "window.dispatchEvent(new CustomEvent(\"" + std::string(event) +
         "\",{detail:{\"generation\":" + std::to_string(generation) + "}}));";
}

// The text of the member `key` of the next notice of `kind` naming `name` (as its event, or anywhere
// in its script), exactly as the driver line carries it.
std::optional<std::string> next_payload(framework::DriverClient& driver, const Row& row) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto line = driver.read_raw_line(200ms);
    if (!line)
      continue;
    auto notice = json::parse(*line).as_object();
    if (notice.at("notice") != json::value(row.kind))
      continue;
    const std::string kind = row.kind;
    if (kind == "event" && notice.at("event") == json::value(row.name))
      return std::string(*wire::member_text(*line, "payload"));
    if (kind == "eval" &&
        std::string_view(notice.at("script").as_string()).find(row.name) != std::string_view::npos)
      return std::string(notice.at("script").as_string());
    if (kind == "channel")
      return std::string(*wire::member_text(*line, "message"));
  }
  return std::nullopt;
}

// `await_initialization` following a start-up that connects to a local service: every step reaches
// the page over its channel.
void follow_initialisation(ipctest::TestApp& app) {
  auto channel = framework::Channel::from_arg(app.handle, "main", json::object{{"__channel", 7}});
  ASSERT_TRUE(channel) << channel.error();
  auto init = make_init_channel(InitStep{init_step::ServerWaiting{}});
  auto state = std::make_shared<InitState>(init.subscription);
  auto readiness = runtime::shared_oneshot<server::ConnectionOutcome>();
  auto server_state = std::make_shared<server::ServerState>(readiness.receiver);
  ServerReadyData ready{"http://127.0.0.1:4096", "zuduvodazad", base::Secret("pw"), true};
  ASSERT_TRUE(InitState::publish(init.publisher, InitStep{init_step::ServerConnecting{ready}}));
  init.publisher = InitPublisher();
  (void)readiness.sender.send(server::ConnectionOutcome(std::move(ready)));
  auto answer = runtime::block_on(
      app.rt,
      startup::await_initialization(server_state, state, ipc::Channel<InitStep>(std::move(*channel))));
  ASSERT_TRUE(answer && *answer);
}

const Row kRows[] = {
    {"brevaro:task-checkpoint", "event",
     [](ipctest::TestApp& app) {
       task_shutdown::notify_checkpoint(app.handle,
                                        task_shutdown::ShutdownNotice{std::string("quit-1"), 3, "blocked"});
     },
     R"({"id":"quit-1","generation":3,"phase":"blocked"})"},
    {"brevaro:service-recovery", "event",
     [](ipctest::TestApp& app) {
       service_recovery::RecoveryRecord record;
       record.attempts = 1;
       service_recovery::emit_transition(record, app.handle, "restarting", std::string("unhealthy"));
     },
     R"({"revision":1,"phase":"restarting","attempt":1,"limit":3,"reason":"unhealthy"})"},
    {"brevaro:computer-control-state", "event",
     [](ipctest::TestApp& app) {
       computer::control::emit_status_event(app.handle,
                                            computer::control::ComputerControlStatus{true, 4, {}});
     },
     R"({"paused":true,"epoch":4,"error":null})"},
    {"brevaro:computer-control-sync-error", "event",
     [](ipctest::TestApp& app) {
       computer::control::emit_sync_error_event(app.handle, "Live window sharing currently requires macOS");
     },
     R"("Live window sharing currently requires macOS")"},
    {"voice-orb-update", "event",
     [](ipctest::TestApp& app) { ASSERT_TRUE(voice_orb::update(app.handle, 0.5, "listening")); },
     R"({"level":0.5,"state":"listening"})"},
    {"sqlite-migration-progress", "event",
     [](ipctest::TestApp& app) {
       ASSERT_TRUE(ipc::emit(app.handle, cli::sqlite_migration::SqliteMigrationProgress::in_progress(40)));
     },
     R"({"type":"InProgress","value":40})"},
    {"browser-panel-open-requested", "event",
     [](ipctest::TestApp& app) {
       ASSERT_TRUE(ipc::emit(app.handle, browser_panel::BrowserPanelOpenRequested{"https://example.org/"}));
     },
     R"({"url":"https://example.org/"})"},
    {"lyceo-session-changed", "event",
     [](ipctest::TestApp& app) { ASSERT_TRUE(ipc::emit(app.handle, lyceo::session::LyceoSessionChanged{})); },
     R"({"status":{"phase":"signedOut","username":null,"remembered":false,"rememberAvailable":false,)"
     R"("models":[],"keyExpiresAt":null,"notice":null,"providers":[],"hasPassword":false,)"
     R"("inviteCode":null,"invitesLeft":0,"termsVersion":null}})"},
    {"brevaro:voice-shortcut-changed", "eval",
     [](ipctest::TestApp& app) { ASSERT_TRUE(voice_shortcut::notify_main_window(app.handle)); }, "",
     [] {
       return shortcut_notice("brevaro:voice-shortcut-changed", voice_shortcut::current_status()->generation);
     }},
    {"brevaro:appshots-shortcut-changed", "eval",
     [](ipctest::TestApp& app) { ASSERT_TRUE(appshots_shortcut::notify_main_window(app.handle)); }, "",
     [] {
       return shortcut_notice("brevaro:appshots-shortcut-changed",
                              appshots_shortcut::current_status()->generation);
     }},
    {"browser-panel://open-tab", "event",
     [](ipctest::TestApp& app) {
       browser_panel::on_new_window(app.handle, "bv-browser-panel-1", "https://example.org/");
     },
     R"("https://example.org/")"},
    {"browser-panel://download-finished", "event",
     [](ipctest::TestApp& app) {
       framework::DownloadEvent finished{.kind = framework::DownloadEvent::Kind::finished,
                                         .url = "https://example.org/f.zip"};
       ASSERT_TRUE(browser_panel::on_download(app.handle, finished));
     },
     R"(["https://example.org/f.zip",null,false])"},
    {"server_connecting", "channel", follow_initialisation,
     R"({"phase":"server_connecting","connection":{"url":"http://127.0.0.1:4096","username":"zuduvodazad",)"
     R"("password":"pw","is_sidecar":true}})"},
};

TEST(EventKeyOrder, EveryPayloadReachesThePageWithItsMembersInDeclaredOrder) {
  ipctest::TestApp app{ipc::CommandTable{},
                       testrig::Options{.env_mode = testrig::Env::folders, .driver_socket = true}};
  auto connected = framework::DriverClient::connect(app.app->driver_socket().string());
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(driver.request(json::object{{"op", "subscribe"}}));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    row.send(app);
    auto payload = next_payload(driver, row);
    ASSERT_TRUE(payload) << "nothing reached the page";
    if (std::string_view(row.name) == "server_connecting") {
      // The channel carries the earlier and later steps too: read on to this one.
      for (int i = 0; i < 3 && payload && payload->find("server_connecting") == std::string::npos; ++i)
        payload = next_payload(driver, row);
      ASSERT_TRUE(payload);
    }
    EXPECT_EQ(*payload, row.expected_now ? row.expected_now() : row.expected);
  }
}

}  // namespace
