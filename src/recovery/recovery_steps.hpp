#pragma once
// The local-service recovery watcher's gated steps. Each runs inside the shutdown gate and, except
// the authorisation snapshot, inside the recovery gate: the recovery record must still be armed for
// the watcher's generation and for a sign-in that owns the service. So no step runs while the
// application quits, and no step acts on a recovery that was stopped, re-armed or handed to another
// sign-in since the watcher captured it.
//
// A step's locks follow base::LockRank from shutdown_state on. Notices are emitted while the recovery
// lock is held; emitting never waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "recovery/recovery_state.hpp"
#include "server/shutdown_gate.hpp"

namespace service_recovery {

inline constexpr std::string_view cannot_inspect_process_text = "Cannot inspect the owned task process";
inline constexpr std::string_view repeated_failures_reason =
    "Repeated local service failures. Review the logs before retrying.";
inline constexpr std::string_view cannot_continue_reason =
    "Local service recovery could not safely continue. Your saved data was preserved; review desktop logs.";

// A gap between two observations longer than this starts the failure count again.
inline constexpr std::chrono::seconds observation_gap{30};
// This many failed probes in a row call for a restart.
inline constexpr std::uint32_t failure_limit = 6;
// Uninterrupted health for this long forgets earlier restart attempts.
inline constexpr std::chrono::seconds settle_time{300};
// Back-off before restart attempts 1, 2 and 3; after the third, recovery is blocked.
inline constexpr std::chrono::seconds backoff[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                   std::chrono::seconds(15)};

// A step's answer: the result, nullopt when not applicable (a shutdown is in progress or the
// recovery is not current), or a failure sentence.
template <class T>
using Step = std::expected<std::optional<T>, std::string>;

struct Authorization {
  std::string binding;
  std::optional<AuthorizedStore> store;
};

struct AttemptDecision {
  bool blocked = false;
  std::chrono::seconds wait{0};  // the back-off before the attempt, when not blocked
};

// The recovery gate (the caller holds the shutdown lock): runs `body(record)` under the recovery
// lock when the record is armed for `generation` with equal owner and authorised bindings.
template <class F>
auto with_current_recovery(const framework::AppHandle& app, std::uint32_t generation, F&& body)
    -> std::expected<std::optional<std::invoke_result_t<F&, RecoveryRecord&>>, std::string> {
  using R = std::invoke_result_t<F&, RecoveryRecord&>;
  const auto recovery = app.try_state<Recovery>();
  if (recovery == nullptr)
    return base::fail(unavailable_text);
  auto held = recovery->state.lock();
  if (!held)
    return base::fail(unavailable_text);
  RecoveryRecord& record = **held;
  const bool current = record.active && record.owner_binding && record.authorized_binding &&
                       *record.owner_binding == *record.authorized_binding && record.generation == generation;
  if (!current)
    return std::optional<R>();
  return std::optional<R>(body(record));
}

// The failure streak on the record's probe fields: whether a restart is needed after a probe at `t`.
bool failure_streak(RecoveryRecord& record, MonoTime t, bool healthy, bool exited);

Step<std::optional<Authorization>> authorization_snapshot(const framework::AppHandle& app);
std::expected<bool, std::string> is_current(const framework::AppHandle& app, std::uint32_t generation);
Step<bool> record_probe(const framework::AppHandle& app, std::uint32_t generation, MonoTime probe_time,
                        bool healthy);
Step<AttemptDecision> schedule_attempt(const framework::AppHandle& app, std::uint32_t generation);
std::expected<bool, std::string> block_recovery(const framework::AppHandle& app, std::uint32_t generation);
std::expected<bool, std::string> mark_restored(const framework::AppHandle& app, std::uint32_t generation);
// A replacement that did not answer within its window: the attempt is over and the watcher is
// checking the service again, so "restarting" gives way to "checking". True when announced.
std::expected<bool, std::string> end_silent_replacement(const framework::AppHandle& app,
                                                        std::uint32_t generation);

// The retire and restart operations of the recovery: they get the record (to announce their own
// transitions) and run behind the account gate for the caller's binding key.
using RetireOperation = std::function<std::expected<void, std::string>(RecoveryRecord&)>;
template <class T>
using RestartOperation = std::function<std::expected<T, std::string>(RecoveryRecord&)>;

namespace detail {
// Folds the gates' layers (failed / not applicable / ran) into one step. What ran may answer a step of
// its own, an expected (its failure is the step's failure) or a plain value.
template <class T, class X>
Step<T> flatten(std::expected<std::optional<X>, std::string> outer) {
  if (!outer)
    return std::unexpected(std::move(outer.error()));
  if (!*outer)
    return std::optional<T>();
  if constexpr (std::is_same_v<X, Step<T>>) {
    return std::move(**outer);
  } else if constexpr (requires { (*outer)->error(); }) {
    if (!**outer)
      return std::unexpected(std::move((*outer)->error()));
    return std::optional<T>(std::move(***outer));
  } else {
    return std::optional<T>(std::move(**outer));
  }
}

template <class T>
Step<T> gated_account_step(const framework::AppHandle& app, std::uint32_t generation,
                           std::string_view binding,
                           const std::function<std::expected<T, std::string>(RecoveryRecord&)>& operation) {
  return flatten<T>(task_shutdown::run_unless_shutting_down(app, [&]() -> Step<T> {
    return flatten<T>(with_current_recovery(app, generation, [&](RecoveryRecord& record) {
      return desktop_account::with_current_account(binding, [&] { return operation(record); });
    }));
  }));
}
}  // namespace detail

// Success is `true` (a void operation has nothing else to give); nullopt when not applicable.
Step<bool> retire_current_service(const framework::AppHandle& app, std::uint32_t generation,
                                  std::string_view binding, const RetireOperation& retire);

// Runs on the blocking pool: the restart spawns a process.
template <class T>
Step<T> restart_current_service(const framework::AppHandle& app, std::uint32_t generation,
                                std::string_view binding, const RestartOperation<T>& restart) {
  return detail::gated_account_step<T>(app, generation, binding, restart);
}

}  // namespace service_recovery
