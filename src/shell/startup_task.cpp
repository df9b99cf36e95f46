#include "shell/startup_task.hpp"

#include <utility>
#include <variant>

#include "account/account_state.hpp"
#include "account/private_storage.hpp"
#include "browser_panel/panel_state.hpp"
#include "computer/control_state.hpp"
#include "desktop/dock_icon_restore.hpp"
#include "framework/main_thread_task.hpp"
#include "history/history_lifecycle.hpp"
#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "server/cli_install.hpp"
#include "server/connection.hpp"
#include "server/ssh.hpp"
#include "shell/events.hpp"
#include "startup/app_runtime.hpp"
#include "startup/sign_in_gate.hpp"
#include "startup/startup_state.hpp"
#include "voice/shortcut_restore.hpp"

namespace startup_task {

namespace {

using desktop_account::StepOutcome;
using desktop_account::WindowOperation;
using Result = std::expected<void, std::string>;

Settings effective_settings(const framework::AppHandle& app) {
  Settings s;
  if (const auto registered = app.try_state<Settings>())
    s = *registered;
  if (!s.connect)
    s.connect = &server::setup_server_connection;
  if (!s.legacy_import_pending)
    s.legacy_import_pending = &private_storage::legacy_import_pending;
  if (!s.database_exists)
    s.database_exists = [] {
      std::optional<std::filesystem::path> student_data_dir;
      if (auto credential = lyceo::session::credential(); credential && !credential->root.empty())
        student_data_dir = credential->root / "data";
      return private_storage_location::sidecar_database_exists(student_data_dir);
    };
  if (!s.cli_sync)
    s.cli_sync = [](const framework::AppHandle& a) { cli::sync_cli_installation(a); };
  return s;
}

void log_window_failure(const std::string& error) {
  LOG_ERROR_WITH(kTarget, logging::fields("error", error), "Startup window transition failed");
}

// Opens the window a start without a bound sign-in shows: the sign-in window alone. The loading
// window belongs to the service's start, which has not begun: it would have nothing to follow, its
// acknowledgement would find no listener, and it would stand in for the sign-in window when the
// application is revealed.
runtime::Task<Result> show_sign_in_window(framework::AppHandle app) {
  auto job = [app]() -> std::expected<void, std::string> {
    return desktop_account::open_sign_in_window(app);
  };
  auto ran = co_await framework::on_main_thread(app, std::move(job));
  if (!ran)
    co_return Result(std::unexpect,
                     std::string(ran.error() == framework::MainThreadError::loop_ended ? schedule_failed_text
                                                                                       : interrupted_text));
  co_return std::move(*ran);
}

// The sign-in gate. Answers the binding key the rest of the start-up is made for: the current one
// once an account-bound check for it passes. Without a usable key the task shows the sign-in window
// and waits for the next completed sign-in; it never asks the main thread again until the account
// has changed.
runtime::Task<std::expected<std::string, std::string>> pass_sign_in_gate(framework::AppHandle app) {
  using Key = std::expected<std::string, std::string>;
  app.manage_with<SignInGate>();
  // Looked up after the start-up's first wait: a quit meanwhile has cleared the application's states
  // (and refuses new ones), and the start-up then ends as interrupted.
  auto gate = app.try_state<SignInGate>();
  if (!gate)
    co_return Key(std::unexpect, std::string(interrupted_text));
  auto watch = gate->subscribe();
  // Only the subscription is kept: the gate goes with the states at exit, which ends the wait below.
  gate.reset();
  std::optional<std::string> skipped;
  bool shown = false;
  while (true) {
    auto current = desktop_account::current_binding();
    if (!current)
      co_return Key(std::unexpect, std::move(current.error()));
    if (*current && *current != skipped) {
      std::string key = **current;
      auto checked = co_await window_step(app, key, WindowOperation::none);
      if (checked.kind == StepOutcome::Kind::done)
        co_return Key(std::move(key));
      if (checked.kind == StepOutcome::Kind::failed) {
        log_window_failure(checked.error);
        co_return Key(std::unexpect, std::move(checked.error));
      }
      skipped = std::move(key);  // the account moved on meanwhile; look again
      continue;
    }
    if (!shown) {
      auto opened = co_await show_sign_in_window(app);
      if (!opened) {
        log_window_failure(opened.error());
        co_return Key(std::unexpect, std::move(opened.error()));
      }
      shown = true;
      LOG_INFO(kTarget, "Waiting for sign-in before starting the local service");
    }
    auto changed = co_await watch.changed();
    if (!changed)
      co_return Key(std::unexpect, std::string(interrupted_text));
  }
}

// Closes the sign-in window once, and only after the main window exists, so the user is never left
// without a window.
runtime::Task<void> close_sign_in_once(framework::AppHandle app, std::string captured,
                                       const bool& main_opened, bool& closed) {
  if (closed || !main_opened)
    co_return;
  closed = true;
  auto step = co_await window_step(app, std::move(captured), WindowOperation::close_sign_in);
  if (step.kind == StepOutcome::Kind::failed)
    log_window_failure(step.error);
}

}  // namespace

void manage_service_states(const framework::AppHandle& app, runtime::WatchSubscriber<InitStep> subscription) {
  app.manage_with<InitState>(std::move(subscription));
  app.manage_with<browser_panel::PanelState>();
  app.manage_with<ssh::SshState>();
  app.manage_with<computer_history::Lifecycle>();
}

void spawn_cli_installation_sync(const framework::AppHandle& app) {
  auto sync = effective_settings(app).cli_sync;
  startup::runtime_of(app).post_blocking([app, sync = std::move(sync)] { sync(app); });
}

runtime::Task<StepOutcome> window_step(framework::AppHandle app, std::string captured,
                                       WindowOperation operation) {
  auto pair = runtime::oneshot<StepOutcome>();
  auto rx = std::move(pair.receiver);
  auto job = [app, captured = std::move(captured), operation, tx = std::move(pair.sender)]() mutable {
    desktop_account::restore_windows_after_sign_in(app, std::move(captured), operation, std::move(tx));
  };
  if (auto posted = app.run_on_main_thread(std::move(job)); !posted)
    co_return StepOutcome{.kind = StepOutcome::Kind::failed, .error = std::string(schedule_failed_text)};
  auto answer = co_await rx.recv();
  if (!answer)
    co_return StepOutcome{.kind = StepOutcome::Kind::failed, .error = std::string(interrupted_text)};
  co_return std::move(*answer);
}

std::expected<void, std::string> window_request(const framework::Window& window) {
  return window.request_close();
}

runtime::Task<std::expected<void, std::string>> startup_task(framework::AppHandle app) {
  const Settings settings = effective_settings(app);
  runtime::Runtime& rt = startup::runtime_of(app);
  // Held, not borrowed: a quit while the start-up waits clears the application's states, and the task
  // still sets its phase when it resumes.
  const auto status = app.try_state<startup_status::Startup>();
  if (!status)
    co_return Result(std::unexpect, "the application ended before its start-up began");

  LOG_INFO(kTarget, "Initializing app");
  co_await appearance::restore_dock_icon(app);
  status->set_phase(startup_status::Phase::OpeningStorage);
  InitChannel channel = make_init_channel(InitStep{init_step::ServerWaiting{}});
  InitPublisher publisher = std::move(channel.publisher);

  auto gate = co_await pass_sign_in_gate(app);
  if (!gate)
    co_return Result(std::unexpect, std::move(gate.error()));
  const std::string captured = std::move(*gate);

  status->set_phase(startup_status::Phase::StartingService);
  manage_service_states(app, std::move(channel.subscription));
  spawn_cli_installation_sync(app);

  auto outcome = runtime::shared_oneshot<server::ConnectionOutcome>();
  app.manage_with<server::ServerState>(outcome.receiver);
  auto acknowledged = shell::listen_loading_window_complete(app);

  const bool legacy = settings.legacy_import_pending();
  const bool database_exists = settings.database_exists();
  const bool migration = legacy || !database_exists;
  std::optional<framework::ListenerId> migration_listener;
  if (migration) {
    auto progress = publisher;
    migration_listener = shell::listen_sqlite_migration_progress(app, [progress]() mutable {
      (void)InitState::publish(progress, InitStep{init_step::SqliteWaiting{}});
    });
  }

  // The loading task; its end is shared, so it can be awaited with and without a limit. A panic or a
  // cancellation of it reads as the interrupted sentence.
  auto loading_end = runtime::shared_oneshot<Result>();
  auto loading_done = loading_end.receiver;
  {
    auto connection = settings.connect(app, legacy, migration, migration_listener, publisher,
                                       std::move(outcome.sender), outcome.receiver);
    auto handle = runtime::spawn(rt, std::move(connection));
    auto relay = [handle = std::move(handle),
                  tx = std::move(loading_end.sender)]() mutable -> runtime::Task<void> {
      auto joined = co_await handle.join();
      (void)tx.send(server::setup_outcome(joined));
    };
    (void)runtime::spawn(rt, std::move(relay));
  }

  // The failure path keeps the loading window on the screen and leaves the loading task running; the
  // migration listener goes, so the initialisation cell can close once the loading task has ended.
  auto fail = [&](std::string error) -> Result {
    if (migration_listener)
      app.unlisten(*migration_listener);
    return Result(std::unexpect, std::move(error));
  };

  // Open from the moment the slow start shows it until the end of start-up.
  std::optional<framework::Window> loading;
  bool main_opened = false;
  bool sign_in_closed = false;

  bool show_main_first = true;
  if (migration) {
    auto wait = loading_done.wait();
    auto pause = runtime::sleep(settings.loading_grace);
    auto first = co_await runtime::race(std::move(wait), std::move(pause));
    if (first.index() == 1 && !loading_done.try_get()) {
      LOG_DEBUG(kTarget, "Loading task timed out, showing loading window");
      show_main_first = false;
      auto step = co_await window_step(app, captured, WindowOperation::open_loading);
      if (step.kind == StepOutcome::Kind::failed) {
        log_window_failure(step.error);
        co_return fail(std::move(step.error));
      }
      if (step.kind == StepOutcome::Kind::done && step.window)
        loading = std::move(step.window);
      co_await runtime::sleep(settings.loading_pause);
    }
  }
  if (show_main_first) {
    LOG_DEBUG(kTarget, "Showing main window without loading window");
    auto step = co_await window_step(app, captured, WindowOperation::open_main);
    if (step.kind == StepOutcome::Kind::failed) {
      log_window_failure(step.error);
      co_return fail(std::move(step.error));
    }
    main_opened = step.kind == StepOutcome::Kind::done;
    co_await close_sign_in_once(app, captured, main_opened, sign_in_closed);
  }

  auto loaded = co_await loading_done.wait();
  if (!loaded)
    co_return fail(std::string(server::startup_interrupted_text));
  if (!*loaded)
    co_return fail(std::move(loaded->error()));

  LOG_INFO(kTarget, "Loading done, completing initialisation");
  if (auto control = computer::control::load_status(app); control) {
    computer::control::announce_state(app, *control);
  } else {
    LOG_WARN_WITH(kTarget, logging::fields("error", control.error()),
                  "Computer Use pause state restore failed");
  }
  (void)InitState::publish(publisher, InitStep{init_step::Done{}});

  if (loading) {
    auto ack = acknowledged.recv();
    auto limit = runtime::sleep(settings.acknowledgement);
    auto first = co_await runtime::race(std::move(ack), std::move(limit));
    if (first.index() == 1)
      LOG_WARN(kTarget, "Loading window acknowledgement timed out; opening the ready workspace");
  }

  {
    // The main window opened before the loading ended is left to its own reveal (its page's first
    // paint, or the fallback): showing it here would show an unpainted page. It is built here when
    // it is not open (after the loading window, or when the student closed it meanwhile).
    auto step = co_await window_step(app, captured, WindowOperation::ensure_main);
    if (step.kind == StepOutcome::Kind::failed) {
      log_window_failure(step.error);
      co_return fail(std::move(step.error));
    }
    main_opened = main_opened || step.kind == StepOutcome::Kind::done;
  }
  LOG_INFO(kTarget, "Main and loading windows created");
  co_await close_sign_in_once(app, captured, main_opened, sign_in_closed);

  appshots_shortcut::spawn_restore(app);
  voice_shortcut::spawn_restore(app);

  if (auto history = app.try_state<computer_history::Lifecycle>()) {
    auto restored = co_await computer_history::restore_collection(app, *history);
    if (!restored)
      LOG_WARN_WITH(kTarget, logging::fields("error", restored.error()), "Computer history restore failed");
  }

  if (loading)
    (void)window_request(*loading);
  loading.reset();
  status->set_phase(startup_status::Phase::Ready);
  co_return Result{};
}

}  // namespace startup_task
