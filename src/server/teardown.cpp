#include "server/teardown.hpp"

#include "server/shutdown_state.hpp"
#include "startup/startup_state.hpp"

namespace task_shutdown {

namespace {

using R = std::expected<void, std::string>;

runtime::Task<R> lock_storage(framework::AppHandle app) {
  // Kept for as long as the lock's task runs, which may be the hook's own body.
  const auto lock = exit_hooks(app).lock_private_storage;
  if (!lock)
    co_return R();
  auto locking = lock(app);
  co_return co_await std::move(locking);
}

}  // namespace

runtime::Task<std::expected<void, std::string>> close_workspace(framework::AppHandle app) {
  // Held, with its permit, to the end: the exit clears the application's states meanwhile.
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    co_return R(std::unexpect, std::string(cannot_inspect_text));
  if (!shutdown->stopped.load(std::memory_order_seq_cst))
    co_return R(std::unexpect, std::string(not_stopped_text));
  // Held to the end on every path, also when this task is abandoned halfway.
  auto permit = shutdown->closing.try_acquire();
  if (!permit)
    co_return R(std::unexpect, std::string(already_closing_text));
  if (const auto status = app.try_state<startup_status::Startup>())
    status->set_phase(startup_status::Phase::Closing);

  const auto delay = quit_settings(app).recovery_page_delay;
  // The lock runs as a task of its own so that the timer can fire beside it without stopping it.
  auto* rt = runtime::Runtime::current();
  auto locking = runtime::spawn(*rt, lock_storage(app));
  auto joined = locking.join();
  auto timer = runtime::sleep(delay);
  auto raced = co_await runtime::race(std::move(joined), std::move(timer));
  std::expected<R, runtime::JoinError> finished;
  if (raced.index() == 0) {
    finished = std::move(std::get<0>(raced));
  } else {
    // Slow: offer the way back in while the lock goes on, then wait for its end.
    if (const auto show = quit_hooks(app).show_native_recovery_page)
      show(app);
    else
      note_unregistered_hook("native recovery page");
    auto rest = locking.join();
    finished = co_await std::move(rest);
  }
  R outcome = finished ? std::move(*finished) : R(std::unexpect, finished.error().message);
  if (!outcome) {
    preserve_recovery_window(app, outcome.error());
    co_return outcome;
  }
  co_return R();
}

}  // namespace task_shutdown
