// The local-service recovery watcher.

#include "recovery/service_watcher.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "logging/logging.hpp"
#include "net/url.hpp"
#include "recovery/recovery_dev_speed.hpp"
#include "recovery/recovery_state.hpp"
#include "recovery/recovery_steps.hpp"
#include "recovery/service_replace.hpp"
#include "server/connection.hpp"
#include "server/shutdown_gate.hpp"

namespace service_recovery {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::service_recovery";

// The gated steps wait for the shutdown and recovery locks, which a restart holds across a process
// spawn: they run on the blocking pool so the worker threads stay free. A job that could not run
// answers its join error as the step's failure.
template <class F>
runtime::Task<std::invoke_result_t<F&>> off_worker(F fn) {
  using R = std::invoke_result_t<F&>;
  auto joined = co_await runtime::spawn_blocking(std::move(fn));
  if (!joined)
    co_return R(std::unexpect, std::move(joined.error().message));
  co_return std::move(*joined);
}

bool shutdown_finished(const framework::AppHandle& app) {
  const auto shutdown = app.try_state<task_shutdown::Shutdown>();
  return shutdown != nullptr && shutdown->stopped.load(std::memory_order_seq_cst);
}

// The generation to act for, when recovery is active.
std::optional<std::uint32_t> active_generation(const framework::AppHandle& app) {
  const auto recovery = app.try_state<Recovery>();
  if (recovery == nullptr)
    return std::nullopt;
  auto held = recovery->state.lock();
  if (!held || !(*held)->active)
    return std::nullopt;
  return (*held)->generation;
}

// Remembers the last failure text so that the same failure repeated is logged once.
class LogOnce {
 public:
  bool first(const std::string& text) {
    if (last_ == text)
      return false;
    last_ = text;
    return true;
  }
  void forget() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

struct Watcher {
  framework::AppHandle app;
  std::string url;
  base::Secret password;
  std::shared_ptr<runtime::TimeSource> time;
  std::chrono::milliseconds health_timeout;
  Authorization target;
  base::SteadyTime started_at;
  LogOnce probe_failures;

  runtime::Task<std::expected<void, std::string>> probe() {
    auto check = server::health_check(url, std::optional<base::Secret>(password), health_timeout);
    auto checked = co_await std::move(check);
    co_return checked;
  }

  runtime::Task<std::expected<WaitEnd, std::string>> wait(std::uint32_t generation, runtime::Duration d) {
    auto waited = co_await wait_while_current(app, time, generation, d);
    co_return waited;
  }

  // One attempt; nothing when it ended without a failure (done, stale or blocked), else the failure.
  runtime::Task<std::optional<std::string>> attempt(std::uint32_t generation);
  runtime::Task<void> run();
};

runtime::Task<std::optional<std::string>> Watcher::attempt(std::uint32_t generation) {
  using Failure = std::optional<std::string>;
  // The account the attempt acts for: the target's while it is still current, else the one the
  // model-connection recovery confirms.
  AttemptContext context{target.binding, target.store};
  auto current = desktop_account::current_binding();
  if (!current || !*current || **current != target.binding) {
    auto confirm = [app = app, url = url, password = password, store = target.store] {
      return confirm_attempt_account(app, url, password, store);
    };
    auto confirmed = co_await off_worker(std::move(confirm));
    if (!confirmed)
      co_return Failure(std::move(confirmed.error()));
    context.binding = std::move(*confirmed);
  }

  auto begin = [app = app, generation] { return schedule_attempt(app, generation); };
  auto decision = co_await off_worker(std::move(begin));
  if (!decision)
    co_return Failure(std::move(decision.error()));
  if (!*decision || (*decision)->blocked)
    co_return Failure();

  auto backoff_wait = co_await wait(generation, (*decision)->wait);
  if (!backoff_wait)
    co_return Failure(std::move(backoff_wait.error()));
  if (*backoff_wait == WaitEnd::no_longer_current)
    co_return Failure();

  auto again = co_await probe();
  if (again) {
    auto mark = [app = app, generation] { return mark_restored(app, generation); };
    auto restored = co_await off_worker(std::move(mark));
    if (!restored)
      co_return Failure(std::move(restored.error()));
    co_return Failure();
  }
  LOG_WARN_WITH(kTarget, logging::fields("reason", again.error()),
                "Local service still unhealthy after backoff");

  auto retire = [app = app, generation, context] {
    std::optional<server::OwnedService> retired;
    const RetireOperation operation = [&](RecoveryRecord& record) -> std::expected<void, std::string> {
      auto done = retire_service(app, context, record);
      if (!done)
        return std::unexpected(std::move(done.error()));
      retired = std::move(*done);
      return {};
    };
    auto step = retire_current_service(app, generation, context.binding, operation);
    using R = Step<server::OwnedService>;
    if (!step)
      return R(std::unexpect, std::move(step.error()));
    if (!*step || !retired)
      return R(std::optional<server::OwnedService>());
    return R(std::move(retired));
  };
  auto retired = co_await off_worker(std::move(retire));
  if (!retired)
    co_return Failure(std::move(retired.error()));
  if (!*retired)
    co_return Failure();
  const server::OwnedService old = std::move(**retired);

  // No replacement while the old process may still hold the port or its data.
  const auto exit_deadline = time->steady_now() + exit_wait;
  while (!server::owned_service_exited(old)) {
    auto paused = co_await wait(generation, currency_poll);
    if (!paused)
      co_return Failure(std::move(paused.error()));
    if (*paused == WaitEnd::no_longer_current)
      co_return Failure();
    if (time->steady_now() >= exit_deadline && !server::owned_service_exited(old))
      co_return Failure(std::string(not_exited_text));
  }

  auto port = replacement_port(url);
  if (!port)
    co_return Failure(std::move(port.error()));
  RestartRequest request{context, password, *port, old};
  auto restart = [app = app, generation, request = std::move(request)] {
    const RestartOperation<server::OwnedService> operation = [&](RecoveryRecord& record) {
      return restart_service(app, request, record);
    };
    return restart_current_service<server::OwnedService>(app, generation, request.context.binding, operation);
  };
  auto joined = co_await runtime::spawn_blocking(std::move(restart));
  if (!joined)
    co_return Failure(std::string(restart_worker_failed_text));
  if (!*joined)
    co_return Failure(std::move(joined->error()));
  if (!**joined)
    co_return Failure();
  const server::OwnedService replacement = std::move(***joined);

  hand_off_endpoint(app, url, password, context.binding, false);

  const auto window_end = time->steady_now() + replacement_window;
  for (;;) {
    if (server::owned_service_exited(replacement) || time->steady_now() >= window_end) {
      // Left to the next probes, which count its failures from zero; the front end must not go on
      // reading "restarting" meanwhile.
      auto end = [app = app, generation] { return end_silent_replacement(app, generation); };
      auto ended = co_await off_worker(std::move(end));
      if (!ended)
        co_return Failure(std::move(ended.error()));
      co_return Failure();
    }
    auto paused = co_await wait(generation, replacement_pause);
    if (!paused)
      co_return Failure(std::move(paused.error()));
    if (*paused == WaitEnd::no_longer_current)
      co_return Failure();
    auto check = server::is_healthy(url, std::optional<base::Secret>(password), health_timeout);
    const bool answered = co_await std::move(check);
    if (answered) {
      auto mark = [app = app, generation] { return mark_restored(app, generation); };
      auto restored = co_await off_worker(std::move(mark));
      if (!restored)
        co_return Failure(std::move(restored.error()));
      co_return Failure();
    }
  }
}

runtime::Task<void> Watcher::run() {
  // Waiting for a target. A target that cannot be read is waited out like a missing one: the watcher
  // is started once per process, so ending here would leave a later retry with nothing that probes.
  LogOnce target_errors;
  for (;;) {
    if (shutdown_finished(app))
      co_return;
    auto snapshot = [app = app] { return authorization_snapshot(app); };
    auto read = co_await off_worker(std::move(snapshot));
    if (!read) {
      if (target_errors.first(read.error()))
        LOG_WARN_WITH(kTarget, logging::fields("error", read.error()),
                      "Local service recovery cannot read its target yet");
    } else if (*read && **read) {
      target = std::move(***read);
      break;
    }
    co_await time->sleep(target_poll);
  }
  started_at = time->steady_now();
  probe_failures.forget();

  for (;;) {
    co_await time->sleep(probe_interval);
    const auto generation = active_generation(app);
    if (!generation)
      continue;
    auto test = [app = app, g = *generation] { return is_current(app, g); };
    auto current = co_await off_worker(std::move(test));
    if (!current || !*current)
      continue;
    auto checked = co_await probe();
    if (!checked) {
      if (probe_failures.first(checked.error()))
        LOG_WARN_WITH(kTarget, logging::fields("reason", checked.error()),
                      "Local service health probe failed");
    } else {
      probe_failures.forget();
    }
    const MonoTime now = std::chrono::duration_cast<MonoTime>(time->steady_now() - started_at);
    auto observe = [app = app, g = *generation, now, healthy = checked.has_value()] {
      return record_probe(app, g, now, healthy);
    };
    auto act = co_await off_worker(std::move(observe));
    if (!act || !*act || !**act)
      continue;
    auto failed = co_await attempt(*generation);
    if (!failed)
      continue;
    LOG_WARN_WITH(kTarget, logging::fields("error", *failed), "Local service recovery stopped");
    auto block = [app = app, g = *generation] { return block_recovery(app, g); };
    (void)co_await off_worker(std::move(block));
  }
}

}  // namespace

std::shared_ptr<runtime::TimeSource> watcher_time(const framework::AppHandle& app) {
  const auto registered = app.try_state<WatcherTime>();
  return runtime::time_or_default(registered ? registered->time : nullptr);
}

namespace {
unsigned watcher_speed(const framework::AppHandle& app) {
  const auto registered = app.try_state<WatcherTime>();
  return registered && registered->time ? registered->speed : 1;
}
}  // namespace

WatcherTime watcher_time_from_env(const framework::EnvLookup& env) {
  const std::optional<unsigned> factor = recovery::development_speed(env, kSpeedVariable);
  if (!factor)
    return WatcherTime{};
  return WatcherTime{recovery::faster_time(*factor), *factor};
}

std::chrono::milliseconds probe_limit(std::chrono::milliseconds limit, unsigned speed) {
  if (speed <= 1)
    return limit;
  return std::min(limit, std::max(limit / speed, min_sped_up_probe_limit));
}

runtime::Task<std::expected<WaitEnd, std::string>> wait_while_current(
    framework::AppHandle app, std::shared_ptr<runtime::TimeSource> time, std::uint32_t generation,
    runtime::Duration d) {
  using R = std::expected<WaitEnd, std::string>;
  const auto deadline = time->steady_now() + d;
  for (;;) {
    auto test = [app, generation] { return is_current(app, generation); };
    auto current = co_await off_worker(std::move(test));
    if (!current)
      co_return R(std::unexpect, std::move(current.error()));
    if (!*current)
      co_return WaitEnd::no_longer_current;
    if (time->steady_now() >= deadline)
      co_return WaitEnd::completed;
    co_await time->sleep(currency_poll);
  }
}

std::expected<std::uint16_t, std::string> replacement_port(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return base::fail(invalid_endpoint_text);
  if (parsed->host() != server::local_host)
    return base::fail(loopback_required_text);
  if (!parsed->port())
    return base::fail(missing_port_text);
  return *parsed->port();
}

runtime::Task<void> supervise(framework::AppHandle app, std::string url, base::Secret password) {
  Watcher watcher{
      .app = app,
      .url = std::move(url),
      .password = std::move(password),
      .time = watcher_time(app),
      .health_timeout = probe_limit(server::startup_limits(app).health_timeout, watcher_speed(app)),
      .target = {},
      .started_at = {},
      .probe_failures = {}};
  co_await watcher.run();
}

}  // namespace service_recovery
