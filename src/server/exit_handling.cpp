#include "server/exit_handling.hpp"

#include <chrono>
#include <deque>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "ipc/command_table.hpp"
#include "logging/logging.hpp"
#include "server/commands.hpp"
#include "server/quit_flow.hpp"
#include "server/shutdown_state.hpp"

namespace webview_recovery {

namespace {
// A poisoned lock is ignored: the queue goes on being used.
base::Mutex<std::deque<std::string>>& pending_exits() {
  static base::Mutex<std::deque<std::string>> queue;
  return queue;
}
}  // namespace

void request_exit_for_window(const framework::AppHandle& app, const std::string& label) {
  pending_exits().lock_ignoring_poison()->push_back(label);
  // Asked with the queue's lock released: the exit request's handler takes the oldest label under that
  // lock, and on the main thread (where the engine's dialogs answer) it may run before this returns.
  // Each request takes one label, so the queue keeps them paired in order without the lock held here.
  app.exit(task_shutdown::retry_exit_code);
}

std::optional<std::string> take_pending_exit(std::optional<int> code) {
  if (!code || *code != task_shutdown::retry_exit_code)
    return std::nullopt;
  auto queue = pending_exits().lock_ignoring_poison();
  if (queue->empty())
    return std::nullopt;
  std::string label = std::move(queue->front());
  queue->pop_front();
  return label;
}

}  // namespace webview_recovery

namespace task_shutdown {

namespace {

bool is_local_chat_label(std::string_view label) {
  return label == "main" || (label.size() > 4 && label.starts_with("main-"));
}

// Runs one step of the exit sequence; nothing a step throws keeps the later ones from running.
template <class F>
void exit_step(std::string_view what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LOG_ERROR_WITH(kTarget, logging::fields("step", std::string(what), "error", std::string(e.what())),
                   "An exit step failed");
  } catch (...) {
    LOG_ERROR_WITH(kTarget, logging::fields("step", std::string(what)), "An exit step failed");
  }
}

}  // namespace

std::expected<void, std::string> require_local_chat_window(const framework::Webview& webview) {
  auto window = webview.window_label();
  if (!window || *window != webview.label() || !is_local_chat_label(*window))
    return base::fail(local_chat_only_text);
  return {};
}

std::expected<ShutdownNotice, std::string> shutdown_status(const framework::AppHandle& app,
                                                           const framework::Webview& webview) {
  if (auto allowed = require_local_chat_window(webview); !allowed)
    return std::unexpected(allowed.error());
  // A page's call can still be answered while the exit clears the application's states.
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    return base::fail(cannot_inspect_text);
  auto guard = lock_without_stalling(*shutdown);
  if (!guard)
    return base::fail(cannot_inspect_text);
  if (!*guard)  // a gated operation runs: no quit is in progress
    return ShutdownNotice{std::nullopt, shutdown->generation_seen.load(), "idle"};
  return status_notice(***guard);
}

std::expected<bool, std::string> shutdown_cancel(runtime::Runtime& rt, const framework::AppHandle& app,
                                                 const framework::Webview& webview, const std::string& id) {
  if (auto allowed = require_local_chat_window(webview); !allowed)
    return std::unexpected(allowed.error());
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    return base::fail(cannot_inspect_text);
  TicketPtr ticket;
  {
    auto guard = lock_without_stalling(*shutdown);
    if (!guard)
      return base::fail(cannot_inspect_text);
    if (!*guard)
      return false;
    ShutdownRecord& record = ***guard;
    if (record.holds(ShutdownPhase::Preparing, id) || record.holds(ShutdownPhase::Ready, id)) {
      ticket = record.current_ticket();
      ticket->cancel();
      record.set(ShutdownPhase::Cancelling, ticket);
    }
  }
  if (!ticket)
    return false;
  notify_checkpoint(app, ShutdownNotice::for_ticket(*ticket, "cancelling"));
  (void)runtime::spawn(rt, cancel_quit_task(app, ticket));
  return true;
}

namespace {

// Whether the owned local service has been retired (or there is none to retire and the phase says
// the shutdown finished). Never waits for a gated operation: one that runs means Idle, so "no".
bool service_retired(const framework::AppHandle& app) {
  auto snapshot = snapshot_owned_process(app);
  if (!snapshot)
    return false;
  if (*snapshot && !server::owned_service_exited(**snapshot))
    return false;
  auto guard = lock_without_stalling(shutdown_state(app));
  if (!guard || !*guard)
    return false;
  return (***guard).phase == ShutdownPhase::Finished;
}

}  // namespace

void on_exit_requested(runtime::Runtime& rt, framework::AppHandle& app, framework::RunEvent& event) {
  const std::optional<int> code = event.code();
  if (code == framework::kRestartExitCode)
    return;
  auto& shutdown = shutdown_state(app);
  if (shutdown.force_exit.load())
    return;
  std::optional<std::string> label = webview_recovery::take_pending_exit(code);
  if (service_retired(app)) {
    if (!label)
      return;
    event.prevent_exit();
    app.exit(0);
    return;
  }
  event.prevent_exit();
  const std::optional<int> quit_code = label ? std::optional<int>(0) : code;
  (void)runtime::spawn(rt, quit_with_checkpoint(app, std::move(label), quit_code));
}

bool retire_at_exit(const framework::AppHandle& app) {
  auto snapshot = snapshot_owned_process(app);
  if (snapshot && (!*snapshot || server::owned_service_exited(**snapshot)))
    return true;
  return finish_shutdown_without_stalling(app).has_value();
}

void exit_sequence(const framework::AppHandle& app) {
  LOG_INFO(kTarget, "Received Exit");
  bool retired = true;
  exit_step("retire", [&] { retired = retire_at_exit(app); });
  if (!retired)
    LOG_WARN(kTarget, "{}", kill_unconfirmed_text);

  const ExitHooks& hooks = exit_hooks(app);
  auto call = [&](std::string_view what, const std::function<void(const framework::AppHandle&)>& hook) {
    if (hook)
      exit_step(what, [&] { hook(app); });
    else
      note_unregistered_hook(what);
  };
  call("account client", hooks.close_account_client);
  call("appshots shortcut", hooks.clear_appshots_registration);
  call("voice shortcut", hooks.clear_voice_registration);
  call("pet", hooks.hide_pet);
  if (hooks.stop_history_collection)
    exit_step("history", [&] {
      if (auto stopped = hooks.stop_history_collection(app); !stopped)
        LOG_WARN_WITH(kTarget, logging::fields("error", stopped.error()), "Computer history shutdown failed");
    });
  else
    note_unregistered_hook("history");
  call("ssh tunnels", hooks.stop_ssh_tunnels);
  call("sign-out", hooks.sign_out_at_quit);

  // The service sits in kill-on-close containment: it never outlives the desktop. When its orderly
  // retirement was refused, it is stopped here, last, so that its end does not depend on how the
  // process goes down; the log says which of the two happened.
  if (!retired)
    exit_step("containment", [&] {
      auto snapshot = snapshot_owned_process(app);
      if (snapshot && *snapshot && !server::owned_service_exited(**snapshot)) {
        server::release_owned_process(**snapshot);
        LOG_WARN(kTarget, "{}", killed_unconfirmed_text);
      } else if (!snapshot) {
        LOG_WARN(kTarget, "{}", left_to_containment_text);
      }
    });
}

void install_shutdown_commands(ipc::CommandTable& table, runtime::Runtime& rt) {
  table.set_body<ipc::Cmd::kill_sidecar>([](ipc::AppHandle app) -> runtime::Task<ipc::Fallible<void>> {
    auto stopping = lib::stop_sidecar_safely(app);
    co_return co_await std::move(stopping);
  });
  table.set_body<ipc::Cmd::restart_desktop>([](ipc::AppHandle app) -> runtime::Task<ipc::Fallible<void>> {
    auto stopping = lib::stop_sidecar_safely(app);
    auto stopped = co_await std::move(stopping);
    if (!stopped)
      co_return stopped;
    app.request_restart();
    // The process ends with the restart: the command gives no answer.
    co_await runtime::sleep(std::chrono::hours(24));
    co_return ipc::Fallible<void>();
  });
  table.set_body<ipc::Cmd::task_shutdown_status>(
      [](ipc::AppHandle app, ipc::Webview webview) { return shutdown_status(app, webview); });
  table.set_body<ipc::Cmd::task_shutdown_cancel>(
      [&rt](ipc::AppHandle app, ipc::Webview webview, std::string id) {
        return shutdown_cancel(rt, app, webview, id);
      });
}

}  // namespace task_shutdown

namespace lib {

void on_run_event(runtime::Runtime& rt, framework::AppHandle& app, framework::RunEvent& event) {
  switch (event.kind()) {
    case framework::RunEvent::Kind::exit_requested:
      task_shutdown::on_exit_requested(rt, app, event);
      break;
    case framework::RunEvent::Kind::exit:
      task_shutdown::exit_sequence(app);
      break;
    default:
      break;
  }
}

}  // namespace lib
