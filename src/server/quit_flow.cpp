#include "server/quit_flow.hpp"

#include <boost/json.hpp>

#include "logging/logging.hpp"
#include "server/checkpoint.hpp"
#include "server/exit_handling.hpp"
#include "server/shutdown_state.hpp"
#include "server/teardown.hpp"

namespace task_shutdown {

namespace json = boost::json;

std::string exit_failure_message(std::string_view reason) {
  return "Brevaro could not safely exit.\n\n" + std::string(reason) +
         "\n\nRetry after the running work finishes, or reload the window to continue.";
}

std::string quit_anyway_message(std::string_view reason) {
  return "Brevaro could not safely exit.\n\n" + std::string(reason) +
         "\n\nQuit Anyway stops the work still running in the local service now, before it reaches a safe "
         "point. Keep Open leaves Brevaro running so you can quit after that work finishes.";
}

bool offers_quit_anyway(std::string_view failure) {
  // The service ran out of time, or refused or could not take the checkpoint request: waiting longer
  // will not help. A service that is still starting or still answering "not ready" within the
  // deadline is left to finish; its work is not stopped for it.
  return failure == deadline_text || failure.starts_with("Task checkpoint returned HTTP ") ||
         failure.starts_with("Task checkpoint request timed out") ||
         failure.starts_with("Task checkpoint reply timed out") ||
         failure.starts_with("Task checkpoint could not connect to the local service");
}

bool accepted(const framework::Json& answer, std::string_view first_button) {
  if (answer.is_bool())
    return answer.as_bool();
  if (answer.is_string()) {
    const auto& s = answer.as_string();
    return s == "Ok" || s == "OK" || s == "Yes" || s == first_button;
  }
  return false;
}

namespace {

void show_dialog(const framework::AppHandle& app, framework::DialogRequest request,
                 framework::DialogAnswer answer) {
  if (const auto hook = quit_hooks(app).show_dialog) {
    hook(app, request, std::move(answer));
    return;
  }
  app.backend().show_dialog(request, std::move(answer));
}

framework::DialogRequest warning_dialog(std::string message, std::string_view ok, std::string_view cancel) {
  framework::DialogRequest request;
  request.kind = "message";
  request.title = std::string(exit_failure_title);
  request.message = std::move(message);
  request.options = json::object{{"kind", "warning"}, {"buttons", json::array{ok, cancel}}};
  return request;
}

}  // namespace

void show_exit_failure_dialog(const framework::AppHandle& app, const std::string& window_label,
                              const std::string& failure) {
  auto* rt = runtime::Runtime::current();
  show_dialog(app, warning_dialog(exit_failure_message(failure), retry_quit_button, reload_button),
              [app, window_label, rt](framework::Json answer) {
                if (accepted(answer, retry_quit_button)) {
                  webview_recovery::request_exit_for_window(app, window_label);
                  return;
                }
                // An answer that comes after the application ended finds nothing left to recover.
                const auto shutdown = app.try_state<Shutdown>();
                if (shutdown == nullptr)
                  return;
                const bool gone = shutdown->stopped.load() || !app.get_webview(window_label).has_value();
                if (gone) {
                  auto show = [app] {
                    if (const auto page = quit_hooks(app).show_native_recovery_page)
                      page(app);
                    else
                      note_unregistered_hook("native recovery page");
                  };
                  if (rt != nullptr && !rt->is_shut_down())
                    rt->post_blocking(std::move(show));
                  else
                    show();
                  return;
                }
                if (const auto reload = quit_hooks(app).reload_window) {
                  reload(app, window_label);
                } else if (auto webview = app.get_webview(window_label)) {
                  if (auto r = webview->reload(); !r)
                    LOG_ERROR_WITH(kTarget, logging::fields("error", r.error()),
                                   "webview-recovery: dialog reload failed");
                }
              });
}

void show_quit_anyway_dialog(const framework::AppHandle& app, const std::string& failure,
                             std::optional<int> exit_code) {
  show_dialog(app, warning_dialog(quit_anyway_message(failure), quit_anyway_button, keep_open_button),
              [app, exit_code](framework::Json answer) {
                if (!accepted(answer, quit_anyway_button))
                  return;
                LOG_WARN_WITH(kTarget, logging::fields("reason", "the user chose to quit anyway"),
                              "Quitting without a confirmed task checkpoint");
                // The application may have ended meanwhile (another quit went through): then so has this one.
                const auto shutdown = app.try_state<Shutdown>();
                if (shutdown == nullptr)
                  return;
                shutdown->force_exit.store(true);
                app.exit(exit_code.value_or(0));
              });
}

runtime::Task<void> quit_with_checkpoint(framework::AppHandle app, std::optional<std::string> window_label,
                                         std::optional<int> exit_code) {
  auto checkpoint = checkpoint_before_exit(app);
  std::expected<void, std::string> result = co_await std::move(checkpoint);
  if (result) {
    result = finish_shutdown(app);
    if (result) {
      auto closing = close_workspace(app);
      result = co_await std::move(closing);
      if (result) {
        app.exit(exit_code.value_or(0));
        co_return;
      }
    }
  }
  // The application ended while this quit waited (a forced quit went through): nobody is left to ask.
  if (app.loop_ended())
    co_return;
  const std::string failure = result.error();
  if (window_label) {
    show_exit_failure_dialog(app, *window_label, failure);
  } else if (offers_quit_anyway(failure)) {
    // Otherwise a service that never confirms would make quitting impossible.
    show_quit_anyway_dialog(app, failure, exit_code);
  }
}

runtime::Task<void> cancel_quit_task(framework::AppHandle app, TicketPtr ticket) {
  auto withdrawal = cancel_task_fence(ticket, quit_settings(app).fence_cancel_timeout);
  co_await std::move(withdrawal);
  // The exit may have cleared the application's states while the withdrawal was awaited.
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    co_return;
  bool notify = false;
  {
    auto guard = shutdown->state.lock();
    if (!guard)
      co_return;
    if ((*guard)->holds(ShutdownPhase::Cancelling, ticket->id)) {
      (*guard)->set(ShutdownPhase::Idle);
      notify = true;
    }
  }
  if (notify)
    notify_checkpoint(app, ShutdownNotice::for_ticket(*ticket, "cancelled"));
}

}  // namespace task_shutdown

namespace lib {

runtime::Task<std::expected<void, std::string>> stop_sidecar_safely(framework::AppHandle app) {
  auto checkpoint = task_shutdown::checkpoint_before_exit(app);
  auto checked = co_await std::move(checkpoint);
  if (!checked)
    co_return checked;
  if (auto finished = task_shutdown::finish_shutdown(app); !finished)
    co_return finished;
  auto closing = task_shutdown::close_workspace(app);
  co_return co_await std::move(closing);
}

}  // namespace lib
