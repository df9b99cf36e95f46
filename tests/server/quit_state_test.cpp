// The shutdown state on its own: generations, leases, the acknowledgement rules, the endpoint rule,
// the transport-error texts, retirement and the gate.

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/result.hpp"
#include "base/time.hpp"
#include "framework/app.hpp"
#include "logging/logging.hpp"
#include "net/error.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "server/checkpoint.hpp"
#include "server/exit_handling.hpp"
#include "server/shutdown_state.hpp"
#include "server/teardown.hpp"
#include "startup/startup_state.hpp"
#include "support/app_rig.hpp"
#include "wire/wire.hpp"

namespace {

using namespace std::chrono_literals;
using task_shutdown::ShutdownPhase;

struct Clocked {
  std::shared_ptr<base::ManualClock> clock =
      std::make_shared<base::ManualClock>(base::from_unix_millis(1'800'000'000'000));
  task_shutdown::QuitSettings settings() const {
    task_shutdown::QuitSettings s;
    s.clock = clock;
    return s;
  }
  std::uint64_t now_ms() const { return static_cast<std::uint64_t>(base::unix_millis(clock->wall_now())); }
};

server::OwnedService live_service() {
  auto ch = runtime::channel<server::Unit>(1);
  return server::OwnedService{"binding", 42, ch.sender, server::make_lifecycle()};
}

task_shutdown::ReadyLease lease_for(const server::OwnedService& owner, const Clocked& c,
                                    std::chrono::milliseconds left, std::uint64_t wall_left_ms) {
  return task_shutdown::ReadyLease{owner, c.clock->steady_now() + left, c.now_ms() + wall_left_ms, nullptr};
}

TEST(QuitGeneration, FirstQuitAndRetryMakeNewGenerationsWithFreshIds) {
  Clocked c;
  task_shutdown::ShutdownRecord record;
  auto first = task_shutdown::begin_quit(record, std::nullopt, c.settings());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ticket->generation, 1u);
  EXPECT_EQ(first->ticket->id.size(), 36u);
  EXPECT_FALSE(first->resumed);
  EXPECT_EQ(record.phase, ShutdownPhase::Preparing);

  for (auto phase : {ShutdownPhase::Preparing, ShutdownPhase::Cancelling, ShutdownPhase::Finished}) {
    record.phase = phase;
    auto again = task_shutdown::begin_quit(record, std::nullopt, c.settings());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Brevaro is already preparing to quit");
    EXPECT_EQ(record.phase, phase);
  }

  record.set(ShutdownPhase::Idle);
  auto second = task_shutdown::begin_quit(record, std::nullopt, c.settings());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ticket->generation, 2u);
  EXPECT_NE(second->ticket->id, first->ticket->id);
  EXPECT_EQ(record.generation, 2u);
}

TEST(QuitGeneration, ExhaustedCounterDoesNotWrap) {
  Clocked c;
  task_shutdown::ShutdownRecord record;
  record.generation = UINT32_MAX;
  auto r = task_shutdown::begin_quit(record, std::nullopt, c.settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Task shutdown generation is exhausted");
  EXPECT_EQ(record.phase, ShutdownPhase::Idle);
  EXPECT_EQ(record.generation, UINT32_MAX);
}

TEST(QuitGeneration, ValidReadyLeaseIsResumedAndStaleOneStartsAfresh) {
  Clocked c;
  const auto owner = live_service();
  task_shutdown::ShutdownRecord record;
  auto begun = task_shutdown::begin_quit(record, owner, c.settings());
  ASSERT_TRUE(begun);
  auto lease = lease_for(owner, c, 10s, 10'000);
  lease.ticket = begun->ticket;
  record.set(ShutdownPhase::Ready, {}, lease);

  auto resumed = task_shutdown::begin_quit(record, owner, c.settings());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->ticket->id, begun->ticket->id);
  ASSERT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->resumed->expires_at, lease.expires_at);
  EXPECT_EQ(record.phase, ShutdownPhase::Preparing);
  EXPECT_EQ(record.generation, 1u);

  // A lease with 2 s or less left no longer allows retiring; it is treated as no lease at all, so the
  // quit starts a new generation instead of being refused for good.
  auto short_lease = lease_for(owner, c, 2s, 10'000);
  short_lease.ticket = begun->ticket;
  record.set(ShutdownPhase::Ready, {}, short_lease);
  auto fresh = task_shutdown::begin_quit(record, owner, c.settings());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ticket->generation, 2u);
  EXPECT_FALSE(fresh->resumed);

  // So is a Ready lease whose ticket the front end cancelled.
  auto cancelled = lease_for(owner, c, 10s, 10'000);
  cancelled.ticket = fresh->ticket;
  fresh->ticket->cancel();
  record.set(ShutdownPhase::Ready, {}, cancelled);
  auto third = task_shutdown::begin_quit(record, owner, c.settings());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ticket->generation, 3u);
}

TEST(QuitLease, Validity) {
  Clocked c;
  const auto s = c.settings();
  const auto owner = live_service();
  const auto other = live_service();

  struct Case {
    const char* name;
    std::chrono::nanoseconds left;
    std::uint64_t wall_left;
    bool same;
    bool expect;
  };
  const std::vector<Case> cases{
      {"ten seconds", 10s, 10'000, true, true},
      {"exactly two seconds", 2s, 10'000, true, false},
      {"two seconds and a nanosecond", 2s + 1ns, 10'000, true, true},
      {"wall 2001 ms", 10s, 2001, true, true},
      {"wall 2000 ms", 10s, 2000, true, false},
      {"another process", 10s, 10'000, false, false},
  };
  for (const auto& k : cases) {
    task_shutdown::ReadyLease lease{owner, c.clock->steady_now() + k.left, c.now_ms() + k.wall_left, nullptr};
    EXPECT_EQ(task_shutdown::lease_still_valid(lease, k.same ? owner : other, s), k.expect) << k.name;
  }
  task_shutdown::ReadyLease no_deadline{owner, std::nullopt, c.now_ms() + 10'000, nullptr};
  EXPECT_FALSE(task_shutdown::lease_still_valid(no_deadline, owner, s));

  // Whatever the lease says, nothing is left to protect once the process has gone.
  task_shutdown::ReadyLease stale{other, std::nullopt, 0, nullptr};
  EXPECT_TRUE(task_shutdown::lease_still_valid(stale, std::nullopt, s));
  auto exited = live_service();
  **exited.lifecycle->lock() = true;
  EXPECT_TRUE(task_shutdown::lease_still_valid(stale, exited, s));
}

TEST(QuitAcknowledgement, Verification) {
  Clocked c;
  const auto now = c.now_ms();
  using task_shutdown::CheckpointAck;
  struct Case {
    const char* name;
    CheckpointAck ack;
    std::string action;
    std::string expect;  // outcome name or error text
  };
  const std::vector<Case> cases{
      {"ready 2001", {"q", true, now + 2001, std::nullopt}, "prepare", "Ready"},
      {"ready 31000", {"q", true, now + 31000, std::nullopt}, "prepare", "Ready"},
      {"ready 2000",
       {"q", true, now + 2000, std::nullopt},
       "prepare",
       "Task checkpoint acknowledgement has expired"},
      {"ready 31001",
       {"q", true, now + 31001, std::nullopt},
       "prepare",
       "Task checkpoint acknowledgement has expired"},
      {"ready past",
       {"q", true, now - 5, std::nullopt},
       "prepare",
       "Task checkpoint acknowledgement has expired"},
      {"not ready", {"q", false, now + 5000, std::nullopt}, "prepare", "NotReady"},
      {"not ready 0",
       {"q", false, 0, std::nullopt},
       "prepare",
       "Task checkpoint acknowledgement has expired"},
      {"id case",
       {"Q", true, now + 5000, std::nullopt},
       "prepare",
       "Task checkpoint acknowledgement did not match this request"},
      {"cancel", {"q", false, 0, std::nullopt}, "cancel", "CancelConfirmed"},
      {"cancel held",
       {"q", false, 1, std::nullopt},
       "cancel",
       "Task checkpoint cancellation was not confirmed"},
      {"cancel ready",
       {"q", true, 0, std::nullopt},
       "cancel",
       "Task checkpoint cancellation was not confirmed"},
      {"inspect", {"q", false, 0, std::vector<std::uint32_t>{2, 4711}}, "inspect", "Terminals"},
      {"inspect one",
       {"q", false, 0, std::vector<std::uint32_t>{1}},
       "inspect",
       "Cannot inspect owned terminal processes"},
      {"inspect 129",
       {"q", false, 0, std::vector<std::uint32_t>(129, 7)},
       "inspect",
       "Cannot inspect owned terminal processes"},
      {"inspect none", {"q", false, 0, std::nullopt}, "inspect", "Cannot inspect owned terminal processes"},
  };
  for (const auto& k : cases) {
    auto r = task_shutdown::verify_acknowledgement(k.ack, "q", k.action, *c.clock);
    std::string got;
    if (!r)
      got = r.error();
    else
      got = std::visit(
          [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, task_shutdown::Ready>)
              return "Ready";
            else if constexpr (std::is_same_v<T, task_shutdown::NotReady>)
              return "NotReady";
            else if constexpr (std::is_same_v<T, task_shutdown::CancelConfirmed>)
              return "CancelConfirmed";
            else if constexpr (std::is_same_v<T, task_shutdown::Terminals>)
              return "Terminals";
            else
              return "Cancelled";
          },
          *r);
    EXPECT_EQ(got, k.expect) << k.name;
  }
  auto ready = task_shutdown::verify_acknowledgement({"q", true, now + 10'000, std::nullopt}, "q", "prepare",
                                                     *c.clock);
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<task_shutdown::Ready>(*ready).deadline, c.clock->steady_now() + 10s);
  EXPECT_EQ(std::get<task_shutdown::Ready>(*ready).expires_at, now + 10'000);
}

TEST(QuitAcknowledgement, Decoding) {
  using task_shutdown::CheckpointAck;
  auto ok =
      wire::from_json<CheckpointAck>(R"({"id":"q","ready":true,"expiresAt":5,"extra":[1],"terminals":null})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->terminals);
  EXPECT_TRUE(wire::from_json<CheckpointAck>(R"(["q",false,0,[2,3]])"));
  EXPECT_TRUE(wire::from_json<CheckpointAck>("{\"id\":\"q\",\"ready\":true,\"expiresAt\":5} \r\n\t"));
  for (const char* bad :
       {R"({"id":"q","ready":true,"ready":true,"expiresAt":5})", R"({"id":"q","ready":true})",
        R"({"id":"q","ready":true,"expiresAt":-1})", R"({"id":"q","ready":true,"expiresAt":1.5})",
        R"({"id":"q","ready":false,"expiresAt":0,"terminals":[4294967296]})",
        R"({"id":"q","ready":true,"expiresAt":5} x)", ""})
    EXPECT_FALSE(wire::from_json<CheckpointAck>(bad)) << bad;
}

TEST(QuitEndpoint, ShutdownUrl) {
  EXPECT_EQ(task_shutdown::shutdown_url("http://127.0.0.1:4096"), "http://127.0.0.1:4096/global/shutdown");
  EXPECT_EQ(task_shutdown::shutdown_url("http://127.0.0.1:4096/base/path?q=1"),
            "http://127.0.0.1:4096/global/shutdown");
  EXPECT_EQ(task_shutdown::shutdown_url("HTTP://127.0.0.1:9/"), "http://127.0.0.1:9/global/shutdown");
  for (const char* refused :
       {"http://localhost:4096", "http://[::1]:4096", "https://127.0.0.1:4096", "http://user@127.0.0.1:4096",
        "http://u:p@127.0.0.1:4096", "http://127.0.0.1:4096/#x"})
    EXPECT_EQ(task_shutdown::shutdown_url(refused).error(),
              "Task shutdown requires the owned loopback sidecar")
        << refused;
  EXPECT_EQ(task_shutdown::shutdown_url("not a url").error(), "Invalid local task server");
}

TEST(QuitEndpoint, TransportErrorTexts) {
  using net::Error;
  using net::ErrorCause;
  using net::ErrorKind;
  auto timeout_cause = ErrorCause::text(net::kMsgTimedOut);
  timeout_cause.timeout = true;
  auto connect_cause = ErrorCause::text(net::kMsgTcpConnect);
  connect_cause.connect = true;
  struct Case {
    Error error;
    bool reply;
    std::string expect;
  };
  const std::vector<Case> cases{
      {Error(ErrorKind::connect, "error sending request", {connect_cause, ErrorCause::io(ECONNREFUSED)}),
       false, "Task checkpoint could not connect to the local service (I/O ConnectionRefused, OS error 111)"},
      {Error(ErrorKind::timeout, "error sending request", {timeout_cause}), false,
       "Task checkpoint request timed out (operation timed out)"},
      {Error(ErrorKind::timeout, "error reading body", {timeout_cause}, true), true,
       "Task checkpoint reply timed out (operation timed out)"},
      {Error(ErrorKind::timeout, "error sending request", {ErrorCause::text("something else")}), false,
       "Task checkpoint request timed out (request deadline exceeded)"},
      {Error(ErrorKind::body, "error reading body",
             {ErrorCause::text(net::kMsgBodyRead), ErrorCause::text(net::kMsgShortBody)}, true),
       true, "Task checkpoint reply was incomplete (end of file before message length reached)"},
      {Error(ErrorKind::body, "error reading body", {}, true), true,
       "Task checkpoint reply was incomplete (HTTP response body transport failed)"},
      {Error(ErrorKind::request, "error sending request", {ErrorCause::text("odd")}), false,
       "Task checkpoint request did not complete (HTTP request transport failed)"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(task_shutdown::describe_request_error(k.error, k.reply), k.expect);
}

// An application with nothing but the shutdown state (and, where a case asks, the ownership record).
struct Bare {
  testrig::App app{testrig::Options{.env_mode = testrig::Env::builder}};
  framework::AppHandle handle = app.handle;
  explicit Bare(bool with_server) {
    handle.manage_with<task_shutdown::Shutdown>();
    if (with_server) {
      auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
      sender = std::move(pair.sender);
      handle.manage_with<server::ServerState>(pair.receiver);
    }
  }
  task_shutdown::Shutdown& shutdown() { return handle.state<task_shutdown::Shutdown>(); }
  runtime::SharedOneShotSender<server::ConnectionOutcome> sender;
};

TEST(QuitRetirement, FinishShutdownByPhase) {
  {
    Bare bare(false);  // start-up never registered the ownership record
    bare.shutdown().state.lock().value()->phase = ShutdownPhase::Preparing;
    EXPECT_TRUE(task_shutdown::finish_shutdown(bare.handle));
    EXPECT_EQ(bare.shutdown().state.lock().value()->phase, ShutdownPhase::Finished);
    EXPECT_TRUE(bare.shutdown().stopped);
  }
  Bare bare(true);
  auto ch = runtime::channel<server::Unit>(1);
  server::OwnedService owner{"b", 7, ch.sender, server::make_lifecycle()};
  bare.handle.state<server::ServerState>().replace_sidecar(owner);

  EXPECT_EQ(task_shutdown::finish_shutdown(bare.handle).error(), "Task shutdown has not been confirmed");

  std::vector<boost::json::value> notices;
  std::mutex m;
  bare.handle.listen("brevaro:task-checkpoint", [&](const framework::Event& e) {
    std::lock_guard lock(m);
    notices.push_back(e.payload);
  });
  // An expired lease: back to Idle with the "blocked" notice.
  auto ticket = std::make_shared<task_shutdown::ShutdownTicket>();
  ticket->id = "t-1";
  ticket->generation = 3;
  bare.shutdown().state.lock().value()->set(
      ShutdownPhase::Ready, {},
      task_shutdown::ReadyLease{owner, std::chrono::steady_clock::now() - 1s, 0, ticket});
  EXPECT_EQ(task_shutdown::finish_shutdown(bare.handle).error(),
            "Task shutdown permission expired or its process changed. Retry quitting.");
  EXPECT_EQ(bare.shutdown().state.lock().value()->phase, ShutdownPhase::Idle);

  // A valid lease: the record goes, one stop request is queued, Finished and stopped.
  const auto wall = static_cast<std::uint64_t>(base::unix_millis(std::chrono::system_clock::now()));
  bare.shutdown().state.lock().value()->set(
      ShutdownPhase::Ready, {},
      task_shutdown::ReadyLease{owner, std::chrono::steady_clock::now() + 10s, wall + 10'000, ticket});
  EXPECT_TRUE(task_shutdown::finish_shutdown(bare.handle));
  EXPECT_FALSE(bare.handle.state<server::ServerState>().owned->lock().value()->has_value());
  EXPECT_TRUE(ch.receiver.try_recv());
  EXPECT_FALSE(ch.receiver.try_recv());
  EXPECT_TRUE(bare.shutdown().stopped);
  EXPECT_TRUE(task_shutdown::finish_shutdown(bare.handle));  // again: no change

  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    {
      std::lock_guard lock(m);
      if (!notices.empty() || std::chrono::steady_clock::now() > deadline)
        break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(m);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(boost::json::serialize(notices[0]), R"({"id":"t-1","generation":3,"phase":"blocked"})");
}

TEST(QuitGate, BothFormsAgainstPhaseLockAndPoison) {
  Bare bare(false);
  auto ran = task_shutdown::run_unless_shutting_down(bare.handle, [] { return 5; });
  ASSERT_TRUE(ran);
  EXPECT_EQ(**ran, 5);
  auto open = [] { return std::expected<int, std::string>(1); };
  EXPECT_EQ(task_shutdown::try_run_unless_shutting_down(bare.handle, open), 1);
  // The account gate's refusal is the operation's own result, not a skip.
  auto refused = task_shutdown::try_run_unless_shutting_down(bare.handle, [] {
    return std::expected<int, std::string>(std::unexpect,
                                           "The account changed before the window could be restored");
  });
  EXPECT_EQ(refused.error(), "The account changed before the window could be restored");

  {
    // While a recovery step holds the lock, the window request is refused at once, and the main
    // thread's status read does not wait for it either.
    std::atomic<bool> inside{false}, release{false};
    std::thread holder([&] {
      (void)task_shutdown::run_unless_shutting_down(bare.handle, [&] {
        inside = true;
        while (!release)
          std::this_thread::sleep_for(1ms);
        return 0;
      });
    });
    while (!inside)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(task_shutdown::try_run_unless_shutting_down(bare.handle, open).error(),
              "Brevaro is restoring its local service. Try opening it again shortly.");
    auto quick = task_shutdown::lock_without_stalling(bare.shutdown());
    ASSERT_TRUE(quick);
    EXPECT_FALSE(*quick);
    release = true;
    holder.join();
  }

  bare.shutdown().state.lock().value()->phase = ShutdownPhase::Ready;
  auto skipped = task_shutdown::run_unless_shutting_down(bare.handle, [] { return 5; });
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(task_shutdown::try_run_unless_shutting_down(bare.handle, open).error(),
            "Brevaro is finishing a shutdown operation");

  bare.shutdown().state.lock().value()->phase = ShutdownPhase::Idle;
  EXPECT_THROW((void)task_shutdown::run_unless_shutting_down(
                   bare.handle, []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(task_shutdown::run_unless_shutting_down(bare.handle, [] { return 5; }).error(),
            "Cannot inspect shutdown state");
  EXPECT_EQ(task_shutdown::try_run_unless_shutting_down(bare.handle, open).error(),
            "Brevaro is restoring its local service. Try opening it again shortly.");
}

TEST(QuitCallers, LocalChatWindowsOnly) {
  Bare bare(false);
  for (const char* label : {"main", "main-2", "chat-1", "workflow-1", "mainly"})
    ASSERT_TRUE(bare.handle.create_window(label, framework::WebviewUrl::app("index.html"))) << label;
  auto main = bare.handle.get_window("main");
  ASSERT_TRUE(main->add_child_webview(
      "browser-panel-1", framework::WebviewUrl::external("https://example.com"), {0, 0}, {10, 10}));
  struct Case {
    const char* webview;
    bool ok;
  };
  for (const auto& k : std::vector<Case>{{"main", true},
                                         {"main-2", true},
                                         {"chat-1", false},
                                         {"workflow-1", false},
                                         {"mainly", false},
                                         {"browser-panel-1", false}}) {
    auto status = task_shutdown::shutdown_status(bare.handle, *bare.handle.get_webview(k.webview));
    EXPECT_EQ(status.has_value(), k.ok) << k.webview;
    if (!k.ok) {
      EXPECT_EQ(status.error(), "Task shutdown controls are available in local chat windows only");
    }
  }
  auto fresh = task_shutdown::shutdown_status(bare.handle, *bare.handle.get_webview("main"));
  EXPECT_EQ(wire::to_json(*fresh), R"({"id":null,"generation":0,"phase":"idle"})");
}

TEST(QuitExit, SequenceRunsEveryStepInOrderWhateverFails) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  Bare bare(false);
  std::vector<std::string> steps;
  task_shutdown::ExitHooks hooks;
  auto record = [&steps](std::string name) {
    return [&steps, name](const framework::AppHandle&) { steps.push_back(name); };
  };
  hooks.close_account_client = record("account");
  hooks.clear_appshots_registration = [&steps](const framework::AppHandle&) {
    steps.push_back("appshots");
    throw std::runtime_error("appshots broke");
  };
  hooks.clear_voice_registration = record("voice");
  hooks.hide_pet = record("pet");
  hooks.stop_history_collection = [&steps](const framework::AppHandle&) -> std::expected<void, std::string> {
    steps.push_back("history");
    return base::fail("Could not finish stopping history collection");
  };
  hooks.stop_ssh_tunnels = record("ssh");
  hooks.sign_out_at_quit = record("sign-out");
  bare.handle.manage(std::move(hooks));

  task_shutdown::exit_sequence(bare.handle);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"account", "appshots", "voice", "pet", "history", "ssh", "sign-out"}));
  EXPECT_TRUE(logs.contains(logging::Level::info, task_shutdown::kTarget, "Received Exit"));
  EXPECT_TRUE(
      logs.contains(logging::Level::warn, task_shutdown::kTarget, "Computer history shutdown failed"));
  // Nothing owned: nothing to stop without a checkpoint.
  EXPECT_FALSE(logs.contains(logging::Level::warn, task_shutdown::kTarget, "checkpoint was not confirmed"));
  EXPECT_FALSE(logs.contains(logging::Level::warn, task_shutdown::kTarget, "Sidecar"));
}

// The warnings of the exit sequence, in order.
std::vector<std::string> warnings(const logging::ScopedCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events())
    if (e.level == logging::Level::warn && e.target == task_shutdown::kTarget)
      out.push_back(e.message);
  return out;
}

TEST(QuitExit, AnUnconfirmedServiceIsStoppedAndTheLogSaysSo) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  Bare bare(true);
  bare.handle.manage(task_shutdown::ExitHooks{.stop_ssh_tunnels = [](const framework::AppHandle&) {}});
  auto ch = runtime::channel<server::Unit>(1);
  bare.handle.state<server::ServerState>().replace_sidecar(
      server::OwnedService{"b", 7, ch.sender, server::make_lifecycle()});

  task_shutdown::exit_sequence(bare.handle);
  EXPECT_TRUE(ch.receiver.try_recv()) << "the service must not outlive the desktop";
  std::vector<std::string> stop_lines;
  for (const auto& w : warnings(logs))
    if (w.find("idecar") != std::string::npos || w.find("checkpoint") != std::string::npos)
      stop_lines.push_back(w);
  EXPECT_EQ(stop_lines, (std::vector<std::string>{
                            "The shutdown checkpoint was not confirmed; the sidecar is stopped with "
                            "the desktop",
                            "Sidecar stopped at exit without a confirmed shutdown checkpoint"}));
  for (const auto& e : logs.events())
    EXPECT_EQ(e.message.find("withheld"), std::string::npos) << e.message;

  // A service that already ended is neither stopped again nor reported as stopped.
  logging::ScopedCapture later("verizorodar_uva=info");
  Bare ended(true);
  auto lifecycle = server::make_lifecycle();
  **lifecycle->lock() = true;
  auto ch2 = runtime::channel<server::Unit>(1);
  ended.handle.state<server::ServerState>().replace_sidecar(
      server::OwnedService{"b", 8, ch2.sender, lifecycle});
  task_shutdown::exit_sequence(ended.handle);
  EXPECT_FALSE(ch2.receiver.try_recv());
  EXPECT_FALSE(later.contains(logging::Level::warn, task_shutdown::kTarget, "Sidecar"));
  EXPECT_FALSE(later.contains(logging::Level::warn, task_shutdown::kTarget, "not confirmed"));
}

TEST(QuitExit, AStepWithoutARegisteredBodyIsReportedOncePerProcess) {
  task_shutdown::forget_unregistered_hooks_for_tests();
  logging::ScopedCapture logs("verizorodar_uva=info");
  Bare bare(false);
  bare.handle.manage(task_shutdown::ExitHooks{.stop_ssh_tunnels = [](const framework::AppHandle&) {}});
  // Two quit attempts and a failed teardown twice: each missing step shows once.
  task_shutdown::exit_sequence(bare.handle);
  task_shutdown::exit_sequence(bare.handle);
  task_shutdown::preserve_recovery_window(bare.handle, "Private windows have not finished closing");
  task_shutdown::preserve_recovery_window(bare.handle, "Private windows have not finished closing");

  std::map<std::string, int> reported;
  for (const auto& e : logs.events())
    if (e.level == logging::Level::warn && e.message.find("No body is registered") != std::string::npos)
      for (const auto& [name, value] : e.fields)
        if (name == "step")
          ++reported[value];
  EXPECT_EQ(reported, (std::map<std::string, int>{{"account client", 1},
                                                  {"appshots shortcut", 1},
                                                  {"voice shortcut", 1},
                                                  {"pet", 1},
                                                  {"history", 1},
                                                  {"sign-out", 1},
                                                  {"native recovery page", 1}}));
}

TEST(QuitTeardown, CloseWorkspaceRules) {
  logging::ScopedCapture logs("verizorodar_uva=info");
  runtime::Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 2});
  Bare bare(false);
  bare.handle.manage_with<startup_status::Startup>();
  task_shutdown::QuitSettings limits;
  limits.recovery_page_delay = 100ms;
  bare.handle.manage(limits);
  auto pages = std::make_shared<std::atomic<int>>(0);
  auto lock_result = std::make_shared<std::expected<void, std::string>>();
  auto lock_delay = std::make_shared<std::chrono::milliseconds>(0ms);
  task_shutdown::QuitHooks quit_hooks;
  quit_hooks.show_native_recovery_page = [pages](const framework::AppHandle&) { ++*pages; };
  task_shutdown::ExitHooks hooks;
  hooks.lock_private_storage =
      [lock_result,
       lock_delay](const framework::AppHandle&) -> runtime::Task<std::expected<void, std::string>> {
    co_await runtime::sleep(*lock_delay);
    co_return *lock_result;
  };
  bare.handle.manage(std::move(hooks));
  bare.handle.manage(std::move(quit_hooks));
  auto close = [&] { return runtime::block_on(rt, task_shutdown::close_workspace(bare.handle)).value(); };
  auto status = [&] { return bare.handle.state<startup_status::Startup>().snapshot().value(); };

  EXPECT_EQ(close().error(), "The local service must be safely stopped before closing its workspace");
  EXPECT_EQ(status().phase, startup_status::Phase::OpeningStorage);

  bare.shutdown().stopped = true;
  EXPECT_TRUE(close());
  EXPECT_EQ(status().phase, startup_status::Phase::Closing);

  // Two at once: the second does not queue.
  *lock_delay = 300ms;
  auto first = runtime::spawn(rt, task_shutdown::close_workspace(bare.handle));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(close().error(), "Brevaro is already closing its workspace");
  EXPECT_TRUE(first.wait().value());
  // The slow lock showed the way back in after the delay and still decided the outcome.
  EXPECT_EQ(pages->load(), 1);

  *lock_delay = 0ms;
  *lock_result = base::fail("Private windows have not finished closing");
  EXPECT_EQ(close().error(), "Private windows have not finished closing");
  EXPECT_EQ(status().phase, startup_status::Phase::CloseFailed);
  EXPECT_TRUE(status().can_retry);
  EXPECT_EQ(status().error, std::optional<std::string>("Private windows have not finished closing"));
  EXPECT_EQ(pages->load(), 2);
  EXPECT_TRUE(logs.contains(logging::Level::error, task_shutdown::kTarget,
                            "Desktop teardown failed; preserving a reopenable recovery window"));
  // A retry can succeed.
  *lock_result = {};
  EXPECT_TRUE(close());
  EXPECT_EQ(status().phase, startup_status::Phase::Closing);
}

}  // namespace
