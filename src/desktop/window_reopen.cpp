#include <utility>

#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "config/capabilities.hpp"
#include "desktop/window_reopen_state.hpp"
#include "desktop/windows.hpp"
#include "framework/backend.hpp"
#include "logging/logging.hpp"
#include "plugins/dialog.hpp"
#include "runtime/channels.hpp"
#include "server/shutdown_gate.hpp"

namespace window_reopen {

namespace {

// Clears the in-progress flag when its last holder lets go: the attempt, or an account check that is
// still running after the attempt gave up on it.
class Guard {
 public:
  explicit Guard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ~Guard() { flag_->store(false); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

template <class T>
using Answer = std::expected<T, std::string>;

// Posts `job` to the main thread and waits for its answer; a job that starts after the wait ended
// does nothing.
template <class T>
runtime::Task<Answer<T>> on_main_thread(framework::AppHandle app, const Settings& settings,
                                        std::function<Answer<T>()> job) {
  auto pending = std::make_shared<std::atomic<bool>>(true);
  auto pair = runtime::oneshot<Answer<T>>();
  auto tx = std::move(pair.sender);
  auto rx = std::move(pair.receiver);
  auto posted = app.run_on_main_thread([pending, tx = std::move(tx), job = std::move(job)]() mutable {
    if (!pending->load())
      return;  // its waiter has given up: the reply sender just goes
    (void)tx.send(job());
  });
  if (!posted)
    co_return base::fail(not_scheduled_text);
  // The deadline starts only now that the job is queued.
  auto time = runtime::time_or_default(settings.time);
  auto recv = rx.recv();
  auto got = co_await runtime::timeout(*time, settings.wait, std::move(recv));
  pending->store(false);
  if (!got)
    co_return base::fail(main_thread_busy_text);
  if (!*got)
    co_return base::fail(interrupted_text);
  co_return std::move(**got);
}

// The main-window restore through the shutdown gate and the account gate, neither of which waits.
std::expected<void, std::string> open_for_account(
    const framework::AppHandle& app, const std::string& key,
    const std::function<std::expected<void, std::string>()>& op) {
  return task_shutdown::try_run_unless_shutting_down(
      app, [&] { return desktop_account::try_with_current_account(key, op); });
}

void show_failure(const framework::AppHandle& app, const std::string& error) {
  framework::DialogRequest request;
  request.kind = "message";
  request.title = std::string(dialog_title);
  request.message = error;
  request.options =
      boost::json::object{{"kind", "error"}, {"buttons", boost::json::array{std::string(dialog_button)}}};
  plugins::dialog::show_and_forget(app, std::move(request));
}

}  // namespace

runtime::Task<std::expected<void, std::string>> reopen(framework::AppHandle app) {
  std::shared_ptr<Reopen> state = app.try_state<Reopen>();
  if (state == nullptr)
    state = std::make_shared<Reopen>();
  const Settings settings = state->settings;
  bool expected = false;
  if (!state->in_progress->compare_exchange_strong(expected, true, std::memory_order_seq_cst))
    co_return std::expected<void, std::string>{};  // the running attempt brings the window forward
  auto guard = std::make_shared<Guard>(state->in_progress);

  std::function<Answer<bool>()> reveal = [app] { return windows::reveal_job(app); };
  auto revealed = co_await on_main_thread<bool>(app, settings, std::move(reveal));
  if (!revealed)
    co_return std::unexpected(std::move(revealed.error()));
  if (*revealed)
    co_return std::expected<void, std::string>{};

  BindingCheck binding = settings.current_binding;
  if (!binding)
    binding = [] { return desktop_account::current_binding(); };
  // The job holds its own share of the guard: launches stay without effect until it has finished,
  // even when the attempt stops waiting for it. It lets go of that share before it answers: the pool
  // drops a finished job only some time after its answer is out, and by then this attempt may have
  // ended and the next launch must not find it still in progress.
  auto check = [guard, binding]() mutable {
    auto answer = binding();
    guard.reset();
    return answer;
  };
  auto checking = runtime::spawn_blocking(std::move(check));
  auto time = runtime::time_or_default(settings.time);
  auto checked = co_await runtime::timeout(*time, settings.wait, std::move(checking));
  if (!checked)
    co_return base::fail(still_checking_text);
  if (!*checked)
    co_return base::fail(verification_interrupted_text);
  if (!**checked)
    co_return std::unexpected(std::move((**checked).error()));
  std::optional<std::string> key = std::move(***checked);

  std::function<Answer<std::monostate>()> restore = [app, key]() -> Answer<std::monostate> {
    auto open = [&app](const std::string& k, const std::function<std::expected<void, std::string>()>& op) {
      return open_for_account(app, k, op);
    };
    auto done = windows::restore_job(app, key, open);
    if (!done)
      return std::unexpected(std::move(done.error()));
    return std::monostate{};
  };
  auto restored = co_await on_main_thread<std::monostate>(app, settings, std::move(restore));
  guard.reset();
  if (!restored)
    co_return std::unexpected(std::move(restored.error()));
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> reopen_task(framework::AppHandle app) {
  auto outcome = co_await reopen(app);
  if (outcome)
    co_return;
  LOG_WARN_WITH(log_target, logging::fields("error", outcome.error()), "{}", reopen_failed_text);
  show_failure(app, outcome.error());
}

}  // namespace window_reopen
