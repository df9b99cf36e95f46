#pragma once
// An application run the way the setup hook leaves it for the start-up: the store facility (the
// account store lives in it), the start-up status, the shutdown state, the typed events, the start-up
// commands behind the dispatcher, and short start-up waits. The connection set-up is replaced by a
// scripted double; the windows are the framework's (a backend records their notices and the channel
// messages pages receive).

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/events.hpp"
#include "local_service/server_state.hpp"
#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "plugins/store.hpp"
#include "runtime/runtime.hpp"
#include "server/shutdown_gate.hpp"
#include "shell/sign_in_windows.hpp"
#include "shell/startup_commands.hpp"
#include "shell/startup_supervisor.hpp"
#include "shell/startup_task.hpp"
#include "startup/app_runtime.hpp"
#include "startup/init_state.hpp"
#include "startup/startup_state.hpp"
#include "support/app_rig.hpp"
#include "support/ipc_app.hpp"

namespace flowtest {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

class RecordingBackend : public framework::Backend {
 public:
  void window_notice(const framework::WindowNotice& notice) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice.op + " " + notice.label);
  }
  void channel_message(std::string_view webview, std::uint64_t channel,
                       const framework::Json& message) override {
    std::lock_guard lock(mutex_);
    messages_[channel].push_back(json::serialize(message));
    (void)webview;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> messages(std::uint64_t channel) const {
    std::lock_guard lock(mutex_);
    auto it = messages_.find(channel);
    return it == messages_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::map<std::uint64_t, std::vector<std::string>> messages_;
};

// What the connection double does: after `delay` it publishes server_connecting and delivers the
// connection data, or fails with `error`, or throws (a panic of the loading task).
struct ConnectScript {
  std::chrono::milliseconds delay{0};
  std::optional<std::string> error;
  bool panic = false;
  bool publish_progress = false;  // emits one migration progress event before finishing
};

inline ServerReadyData test_connection() {
  return ServerReadyData{.url = "http://127.0.0.1:4096",
                         .username = "zuduvodazad",
                         .password = base::Secret("pw"),
                         .is_sidecar = true};
}

inline runtime::Task<std::expected<void, std::string>> scripted_connect(
    ConnectScript script, framework::AppHandle app, runtime::WatchPublisher<InitStep> init,
    runtime::SharedOneShotSender<server::ConnectionOutcome> result,
    std::optional<framework::ListenerId> listener) {
  if (script.publish_progress)
    app.emit("sqlite-migration-progress", json::parse(R"({"type":"InProgress","value":50})"));
  co_await runtime::sleep(script.delay);
  if (script.panic)
    throw std::runtime_error("connection set-up crashed");
  if (listener)
    app.unlisten(*listener);
  if (script.error) {
    (void)result.send(std::unexpected(*script.error));
    co_return std::expected<void, std::string>(std::unexpect, *script.error);
  }
  (void)InitState::publish(init, InitStep{init_step::ServerConnecting{test_connection()}});
  (void)result.send(test_connection());
  co_return std::expected<void, std::string>{};
}

class Rig {
 public:
  struct Options {
    bool database_exists = true;
    ConnectScript connect;
    std::chrono::milliseconds grace = 150ms;
    std::chrono::milliseconds acknowledgement = 300ms;
    // Closing the last window leaves the application running (as a second launch then finds it).
    bool stay_without_windows = false;
  };

  explicit Rig(Options options) : backend(std::make_shared<RecordingBackend>()) {
    testrig::Options app;
    app.backend = backend;
    app.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    app.context.identifier = "test.boot";
    app.run_loop = true;
    if (options.stay_without_windows)
      app.on_run_event = [](framework::AppHandle&, framework::RunEvent& event) {
        if (event.kind() == framework::RunEvent::Kind::exit_requested && !event.code())
          event.prevent_exit();
      };
    app.setup.push_back([](framework::AppHandle& app) -> std::expected<void, std::string> {
      app.manage_with<startup_status::Startup>();
      app.manage_with<task_shutdown::Shutdown>();
      return {};
    });
    framework::AppBuilder builder;
    builder.manage(startup::AppRuntime{&rt});
    auto table = std::make_shared<ipc::CommandTable>();
    startup::install_startup_commands(*table);
    dispatcher_ = ipctest::with_ipc(app, builder, std::move(table), rt);
    run.emplace(std::move(app), std::move(builder));
    handle = run->handle;

    startup_task::Settings settings;
    settings.loading_grace = options.grace;
    settings.loading_pause = 20ms;
    settings.acknowledgement = options.acknowledgement;
    settings.legacy_import_pending = [] { return false; };
    settings.database_exists = [exists = options.database_exists] { return exists; };
    settings.cli_sync = [](const framework::AppHandle&) {};
    settings.connect = [script = options.connect](
                           framework::AppHandle app, bool, bool,
                           std::optional<framework::ListenerId> listener,
                           runtime::WatchPublisher<InitStep> init,
                           runtime::SharedOneShotSender<server::ConnectionOutcome> result,
                           runtime::SharedOneShot<server::ConnectionOutcome>) {
      return scripted_connect(script, std::move(app), std::move(init), std::move(result), listener);
    };
    handle.manage(std::move(settings));
    desktop_account::load_account_state(handle);
    lyceo::session::install_state();
    sign_out();  // the account state is the process's: each test starts without a bound sign-in
  }

  ~Rig() {
    run.reset();
    rt.shutdown();
  }

  // Binds a new sign-in through the account's own function; answers its binding key.
  std::string bind_account() {
    auto key = desktop_account::save_credentials_if_current(handle, std::nullopt);
    EXPECT_TRUE(key) << key.error();
    return key ? *key : std::string();
  }

  // Unbinds the sign-in the way every account change does: the revision rises, no sign-in is bound.
  void sign_out() {
    auto transition = desktop_account::detail::transition_lock().lock();
    ASSERT_TRUE(transition);
    auto held = desktop_account::state();
    ASSERT_TRUE(held) << held.error();
    std::string id = "test-device";
    if ((*held)->device_id)
      id = std::string((*held)->device_id->expose());
    auto saved = desktop_account::save_native_credentials(**held, false, id, handle);
    ASSERT_TRUE(saved) << saved.error();
  }

  startup_status::Status status() { return *handle.state<startup_status::Startup>().snapshot(); }
  bool has_window(std::string_view label) const { return handle.get_window(label).has_value(); }
  bool visible(std::string_view label) const {
    auto w = handle.get_window(label);
    return w && w->is_visible().value_or(false);
  }

  template <class P>
  bool eventually(P pred, std::chrono::milliseconds wait = 5s) {
    return fwtest::eventually(std::move(pred), wait);
  }
  bool reaches(startup_status::Phase phase) {
    return eventually([&] { return status().phase == phase; });
  }

  ipctest::Pending invoke(std::string_view cmd, json::value args, std::string_view webview) {
    return ipctest::invoke(handle, cmd, std::move(args), webview);
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<RecordingBackend> backend;
  std::optional<testrig::App> run;
  framework::AppHandle handle;

 private:
  std::shared_ptr<const ipc::Dispatcher> dispatcher_;
};

}  // namespace flowtest
