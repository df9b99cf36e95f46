#pragma once
// An application set up the way the start-up leaves it before the local service starts: the store
// facility, the shutdown state, an account bound through the account gate and a signed-in student,
// then the connection state. The launch is pointed at the stand-in service with its record and
// scenario files in a temporary folder.

#include <signal.h>
#include <stdlib.h>

#include <thread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "framework/app.hpp"
#include "ipc/events.hpp"
#include "lyceo/session.hpp"
#include "plugins/store.hpp"
#include "runtime/runtime.hpp"
#include "server/connection.hpp"
#include "server/shutdown_gate.hpp"
#include "server/sqlite_migration.hpp"
#include "support/app_rig.hpp"
#include "support/standin_service.hpp"

namespace srvtest {

namespace fs = std::filesystem;
namespace json = boost::json;

using TempDir = fwtest::TempDir;

struct RigOptions {
  bool sign_in = true;                           // bind an account and install a signed-in student
  bool register_server = true;                   // register ServerState afterwards
  std::map<std::string, std::string> inherited;  // extra variables of the desktop's environment
  std::string scenario = "{}";
  // The normal startup deadline: far beyond any start, so that only tests of the deadline (which set
  // a short one) ever reach it, however slow the machine.
  std::chrono::milliseconds start_limit{60000};
};

class Rig {
 public:
  explicit Rig(RigOptions options = {}) : rt_(runtime::Options{.workers = 2, .blocking_threads = 4}) {
    fs::create_directories(dir_.path / "res" / "runtime" / "windows-x86_64");
    std::ofstream(dir_.path / "res" / "runtime" / "windows-x86_64" / "runtime-seed.json") << "{}";
    std::ofstream(dir_.path / "res" / "runtime" / "windows-x86_64" / "runtime-seed.zip") << "zip";
    set_scenario(options.scenario);

    testrig::Options app;
    app.root = dir_.path;
    app.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    app.context.identifier = "test.server";
    app.context.version = "1.2.3";
    app_.emplace(std::move(app));
    handle = app_->handle;
    // The service's output goes out as the typed migration event, which needs a mounted registry.
    ipc::EventList events;
    events.add<cli::sqlite_migration::SqliteMigrationProgress>();
    ipc::mount_events(handle, events);

    os::Environment env;
    env.set("PATH", "/usr/bin:/bin");
    env.set("LYCEO_STANDIN_RECORD", record_path().string());
    env.set("LYCEO_STANDIN_SCENARIO", (dir_.path / "scenario.json").string());
    for (auto& [name, value] : options.inherited)
      env.set(name, value);
    cli::LaunchSettings settings;
    settings.program = fs::path(LYCEO_STANDIN_SERVICE_PATH);
    settings.resource_dir = dir_.path / "res";
    settings.base_environment = env;
    settings.total_memory = [] { return std::expected<std::uint64_t, std::string>(16 * os::kGiB); };
    handle.manage(std::move(settings));
    handle.manage(server::StartupLimits{.normal = options.start_limit,
                                        .database_missing = std::chrono::milliseconds(60000),
                                        .legacy_import = std::chrono::milliseconds(120000),
                                        .health_timeout = std::chrono::milliseconds(1000),
                                        .probe_interval = std::chrono::milliseconds(100)});
    handle.manage_with<task_shutdown::Shutdown>();
    desktop_account::load_account_state(handle);
    lyceo::session::install_state();
    if (options.sign_in) {
      sign_in();
    } else if (auto* g = lyceo::session::globals()) {
      auto record = lyceo::session::lock_state(*g);
      lyceo::session::reset_signed_out(*record, std::nullopt, false);
    }
    if (options.register_server)
      register_server();
  }

  ~Rig() {
    // Services still running are ended first and their watchers allowed to finish, so no task of
    // theirs is pending when the runtime shuts down.
    for (const auto& start : records("start")) {
      const auto pid = static_cast<pid_t>(start.at("pid").to_number<std::int64_t>());
      ::kill(pid, SIGKILL);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // States first (their channel ends wake tasks that must still have a runtime to run on), then the
    // runtime, whose shutdown ends the watchers and with them any child still running.
    handle = framework::AppHandle();
    app_.reset();
    rt_.shutdown();
  }

  void sign_in() {
    lyceo::session::testing::SignedInStudent student;
    student.user_id = "student-1";
    student.username = "ada";
    student.models = {"kelmora/vanto-1.0"};
    student.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
    student.session_token = base::Secret("session-token");
    auto installed = lyceo::session::testing::install_signed_in(
        handle, std::move(student),
        lyceo_gateway::GatewayHandle(4321, base::Secret("gateway-local-token"), true));
    ASSERT_TRUE(installed) << installed.error();
  }

  void register_server() {
    auto pair = runtime::shared_oneshot<server::ConnectionOutcome>();
    result_sender_ = std::move(pair.sender);
    shared_result = pair.receiver;
    handle.manage_with<server::ServerState>(shared_result);
  }

  // Installs a local service owned by `owner` (pid 1, with `lifecycle`) as the one the connection
  // holds; answers where its stop request arrives.
  runtime::Receiver<server::Unit> own_sidecar(std::optional<std::string> owner, server::Lifecycle lifecycle) {
    auto channel = runtime::channel<server::Unit>(1);
    handle.state<server::ServerState>().replace_sidecar(
        server::OwnedService{.owner = std::move(owner),
                             .pid = 1,
                             .stop = std::move(channel.sender),
                             .lifecycle = std::move(lifecycle)});
    return std::move(channel.receiver);
  }

  void set_shutdown_phase(task_shutdown::ShutdownPhase phase) {
    auto held = handle.state<task_shutdown::Shutdown>().state.lock();
    ASSERT_TRUE(held);
    (*held)->phase = phase;
  }

  void set_scenario(const std::string& text) {
    const fs::path tmp = dir_.path / "scenario.json.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, dir_.path / "scenario.json");
  }
  fs::path record_path() const { return dir_.path / "record.jsonl"; }
  std::vector<json::object> records(std::string_view kind) const {
    return standin::recorded(record_path(), kind);
  }

  // Runs the connection set-up to its end; the subscriber sees what it published.
  struct SetupRun {
    std::expected<void, std::string> task;
    std::optional<server::ConnectionOutcome> connection;
    std::vector<InitStep> steps;
  };
  SetupRun run_setup(bool database_missing = false, bool legacy_import = false) {
    auto cell = runtime::watch<InitStep>(InitStep(init_step::ServerWaiting{}));
    std::vector<InitStep> steps;
    auto follower = runtime::spawn(
        rt_, [](runtime::WatchSubscriber<InitStep> sub, std::vector<InitStep>* out) -> runtime::Task<void> {
          while (co_await sub.changed())
            out->push_back(sub.borrow());
        }(cell.subscriber, &steps));
    auto joined =
        runtime::block_on(rt_, server::setup_server_connection(handle, legacy_import, database_missing,
                                                               std::nullopt, std::move(cell.publisher),
                                                               std::move(result_sender_), shared_result));
    (void)follower.wait();
    SetupRun run{server::setup_outcome(joined), std::nullopt, std::move(steps)};
    if (auto got = shared_result.try_get(); got && *got)
      run.connection = **got;
    return run;
  }

  // Runs the application's event loop on the calling thread until it exits; answers the exit code.
  // The states are dropped when it returns.
  int run_loop(framework::RunCallback callback) { return app_->run_loop(std::move(callback)); }

  runtime::Runtime& rt() { return rt_; }
  const fs::path& dir() const { return dir_.path; }

  framework::AppHandle handle;
  runtime::SharedOneShot<server::ConnectionOutcome> shared_result;

 private:
  TempDir dir_;
  runtime::Runtime rt_;
  std::optional<testrig::App> app_;
  runtime::SharedOneShotSender<server::ConnectionOutcome> result_sender_;
};

}  // namespace srvtest
