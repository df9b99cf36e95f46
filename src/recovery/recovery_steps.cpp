// The gated steps of the local-service recovery.

#include "recovery/recovery_steps.hpp"

#include "base/result.hpp"
#include "local_service/server_state.hpp"

namespace service_recovery {
namespace {

bool phase_may_be_restored(std::string_view phase) {
  return phase == "waiting" || phase == "restarting" || phase == "checking";
}

// The shutdown gate around a recovery-gated body; not applicable when either gate says so.
template <class T, class F>
Step<T> gated(const framework::AppHandle& app, std::uint32_t generation, F&& body) {
  return detail::flatten<T>(task_shutdown::run_unless_shutting_down(
      app, [&]() -> Step<T> { return detail::flatten<T>(with_current_recovery(app, generation, body)); }));
}

std::expected<bool, std::string> flag(Step<bool> step) {
  if (!step)
    return std::unexpected(std::move(step.error()));
  return step->value_or(false);
}

}  // namespace

bool failure_streak(RecoveryRecord& r, MonoTime t, bool healthy, bool exited) {
  if (r.last_observation && t >= *r.last_observation && t - *r.last_observation > observation_gap) {
    r.failures = 0;
    r.healthy_since.reset();
  }
  r.last_observation = t;
  if (!healthy) {
    r.healthy_since.reset();
    r.failures += 1;
    return exited || r.failures >= failure_limit;
  }
  if (exited) {
    r.healthy_since.reset();
    r.failures += 1;
    return true;
  }
  r.failures = 0;
  if (!r.healthy_since) {
    r.healthy_since = t;
    return false;
  }
  if (t >= *r.healthy_since && t - *r.healthy_since >= settle_time)
    r.attempts = 0;
  return false;
}

Step<std::optional<Authorization>> authorization_snapshot(const framework::AppHandle& app) {
  using Answer = std::optional<Authorization>;
  auto outcome = task_shutdown::run_unless_shutting_down(app, [&]() -> std::expected<Answer, std::string> {
    const auto recovery = app.try_state<Recovery>();
    if (recovery == nullptr)
      return base::fail(unavailable_text);
    auto held = recovery->state.lock();
    if (!held)
      return base::fail(unavailable_text);
    const RecoveryRecord& r = **held;
    if (r.authorized_binding && r.owner_binding && *r.authorized_binding == *r.owner_binding)
      return Answer(Authorization{*r.authorized_binding, r.authorized_store});
    return Answer();
  });
  return detail::flatten<Answer>(std::move(outcome));
}

std::expected<bool, std::string> is_current(const framework::AppHandle& app, std::uint32_t generation) {
  return flag(gated<bool>(app, generation, [](RecoveryRecord&) { return true; }));
}

Step<bool> record_probe(const framework::AppHandle& app, std::uint32_t generation, MonoTime probe_time,
                        bool healthy) {
  return gated<bool>(app, generation, [&](RecoveryRecord& r) -> std::expected<bool, std::string> {
    const auto server_state = app.try_state<server::ServerState>();
    if (server_state == nullptr)
      return false;
    auto owned = server_state->owned->lock();
    if (!owned)
      return base::fail(cannot_inspect_process_text);
    if (!owned->get())
      return false;
    const bool exited = server::owned_service_exited(*owned->get());
    const bool restart = failure_streak(r, probe_time, healthy, exited);
    if (healthy && !exited && phase_may_be_restored(r.notice.phase))
      emit_transition(r, app, "restored", std::nullopt);
    return restart;
  });
}

Step<AttemptDecision> schedule_attempt(const framework::AppHandle& app, std::uint32_t generation) {
  return gated<AttemptDecision>(app, generation, [&](RecoveryRecord& r) {
    if (r.attempts >= std::size(backoff)) {
      r.active = false;
      emit_transition(r, app, "blocked", std::string(repeated_failures_reason));
      return AttemptDecision{.blocked = true};
    }
    const auto wait = backoff[r.attempts];
    r.attempts += 1;
    r.failures = 0;
    r.healthy_since.reset();
    r.last_observation.reset();
    emit_transition(r, app, "waiting", std::nullopt);
    return AttemptDecision{.blocked = false, .wait = wait};
  });
}

std::expected<bool, std::string> block_recovery(const framework::AppHandle& app, std::uint32_t generation) {
  return flag(gated<bool>(app, generation, [&](RecoveryRecord& r) {
    r.active = false;
    emit_transition(r, app, "blocked", std::string(cannot_continue_reason));
    return true;
  }));
}

std::expected<bool, std::string> mark_restored(const framework::AppHandle& app, std::uint32_t generation) {
  return flag(gated<bool>(app, generation, [&](RecoveryRecord& r) {
    emit_transition(r, app, "restored", std::nullopt);
    return true;
  }));
}

std::expected<bool, std::string> end_silent_replacement(const framework::AppHandle& app,
                                                        std::uint32_t generation) {
  return flag(gated<bool>(app, generation, [&](RecoveryRecord& r) {
    if (r.notice.phase != "restarting")
      return false;
    emit_transition(r, app, "checking", std::nullopt);
    return true;
  }));
}

Step<bool> retire_current_service(const framework::AppHandle& app, std::uint32_t generation,
                                  std::string_view binding, const RetireOperation& retire) {
  const std::function<std::expected<bool, std::string>(RecoveryRecord&)> operation =
      [&](RecoveryRecord& record) -> std::expected<bool, std::string> {
    if (auto done = retire(record); !done)
      return std::unexpected(std::move(done.error()));
    return true;
  };
  return detail::gated_account_step<bool>(app, generation, binding, operation);
}

}  // namespace service_recovery
