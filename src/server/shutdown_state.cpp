#include "server/shutdown_state.hpp"

#include <set>

#include "base/mutex.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "ipc/events.hpp"
#include "logging/logging.hpp"
#include "startup/startup_state.hpp"
#include "wire/wire.hpp"

namespace task_shutdown {

namespace {
const QuitSettings default_settings{};
const ExitHooks no_hooks{};
const QuitHooks no_quit_hooks{};

// A poisoned lock is ignored: the worst outcome is a repeated line.
base::Mutex<std::set<std::string, std::less<>>>& reported_hooks() {
  static base::Mutex<std::set<std::string, std::less<>>> reported;
  return reported;
}
}  // namespace

// Copies, taken through a counted reference: the quit's tasks ask for them after waits, while the exit
// may be clearing the application's states.
QuitSettings quit_settings(const framework::AppHandle& app) {
  if (const auto s = app.try_state<QuitSettings>())
    return *s;
  return default_settings;
}

ExitHooks exit_hooks(const framework::AppHandle& app) {
  if (const auto h = app.try_state<ExitHooks>())
    return *h;
  return no_hooks;
}

QuitHooks quit_hooks(const framework::AppHandle& app) {
  if (const auto h = app.try_state<QuitHooks>())
    return *h;
  return no_quit_hooks;
}

void note_unregistered_hook(std::string_view step) {
  {
    auto reported = reported_hooks().lock_ignoring_poison();
    if (!reported->emplace(step).second)
      return;
  }
  LOG_WARN_WITH(kTarget, logging::fields("step", std::string(step)),
                "No body is registered for this step of another subsystem; it is skipped");
}

void forget_unregistered_hooks_for_tests() {
  reported_hooks().lock_ignoring_poison()->clear();
}

std::expected<std::optional<server::OwnedService>, std::string> snapshot_owned_process(
    const framework::AppHandle& app) {
  const auto server_state = app.try_state<server::ServerState>();
  if (server_state == nullptr)
    return std::optional<server::OwnedService>();
  auto guard = server_state->owned->lock();
  if (!guard)
    return base::fail(cannot_inspect_owned_text);
  return std::optional<server::OwnedService>(**guard);
}

bool same_process(const server::OwnedService& a, const server::OwnedService& b) {
  return a.lifecycle && a.lifecycle == b.lifecycle;
}

std::optional<std::uint64_t> wall_millis(const base::Clock& clock) {
  const auto millis = base::unix_millis(clock.wall_now());
  if (millis < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(millis);
}

bool lease_still_valid(const ReadyLease& lease, const std::optional<server::OwnedService>& owner,
                       const QuitSettings& settings) {
  // Nothing left to protect once the service has gone.
  if (!owner || server::owned_service_exited(*owner))
    return true;
  if (!lease.owner || !same_process(*lease.owner, *owner))
    return false;
  if (!lease.deadline)
    return false;
  const auto now = settings.clock->steady_now();
  if (now >= *lease.deadline || *lease.deadline - now <= settings.lease_margin)
    return false;
  const auto wall = wall_millis(*settings.clock);
  if (!wall)
    return false;
  const std::uint64_t remaining = lease.expires_at > *wall ? lease.expires_at - *wall : 0;
  return remaining >= static_cast<std::uint64_t>(settings.lease_margin.count()) + 1;
}

std::expected<BeginQuit, std::string> begin_quit(ShutdownRecord& record,
                                                 const std::optional<server::OwnedService>& owner,
                                                 const QuitSettings& settings) {
  if (record.phase == ShutdownPhase::Ready && record.lease && record.lease->ticket) {
    const TicketPtr ticket = record.lease->ticket;
    if (!ticket->is_cancelled() && lease_still_valid(*record.lease, owner, settings)) {
      ReadyLease resumed = *record.lease;
      record.set(ShutdownPhase::Preparing, ticket);
      return BeginQuit{ticket, std::move(resumed)};
    }
    // A lease that no longer holds is as good as none: start afresh rather than refuse for ever.
    record.set(ShutdownPhase::Idle);
  }
  if (record.phase != ShutdownPhase::Idle)
    return base::fail(already_preparing_text);
  if (record.generation == UINT32_MAX)
    return base::fail(generation_exhausted_text);
  record.generation += 1;
  auto ticket = std::make_shared<ShutdownTicket>();
  ticket->id = base::uuid_v4();
  ticket->generation = record.generation;
  record.set(ShutdownPhase::Preparing, ticket);
  return BeginQuit{ticket, std::nullopt};
}

namespace {

std::expected<void, std::string> finish_locked(const framework::AppHandle& app, bool without_stalling) {
  // Also reached from the quit's tasks after their waits, when the application may have ended.
  const auto held = app.try_state<Shutdown>();
  if (held == nullptr)
    return base::fail(cannot_inspect_text);
  Shutdown& shutdown = *held;
  TicketPtr blocked;
  {
    std::optional<base::Mutex<ShutdownRecord>::Guard> guard;
    if (without_stalling) {
      auto quick = lock_without_stalling(shutdown);
      if (!quick)
        return base::fail(cannot_inspect_text);
      // A gated operation holds the lock, so the phase is Idle: nothing was confirmed.
      if (!*quick)
        return base::fail(not_confirmed_text);
      guard.emplace(std::move(**quick));
    } else {
      auto waited = shutdown.state.lock();
      if (!waited)
        return base::fail(cannot_inspect_text);
      guard.emplace(std::move(*waited));
    }
    ShutdownRecord& record = **guard;
    const auto server_state = app.try_state<server::ServerState>();
    if (server_state == nullptr) {
      record.set(ShutdownPhase::Finished);
      shutdown.stopped.exchange(true, std::memory_order_seq_cst);
      return {};
    }
    auto owned = server_state->owned->lock();
    if (!owned)
      return base::fail(cannot_inspect_owned_text);
    std::optional<server::OwnedService>& current = **owned;
    switch (record.phase) {
      case ShutdownPhase::Finished:
        if (!current || server::owned_service_exited(*current))
          return {};
        return base::fail(not_confirmed_text);
      case ShutdownPhase::Ready: {
        const bool usable = record.lease && record.lease->ticket && !record.lease->ticket->is_cancelled() &&
                            lease_still_valid(*record.lease, current, quit_settings(app));
        if (usable) {
          std::optional<server::OwnedService> retired = std::move(current);
          current.reset();
          if (retired)
            server::release_owned_process(*retired);
          record.set(ShutdownPhase::Finished);
          shutdown.stopped.exchange(true, std::memory_order_seq_cst);
          return {};
        }
        blocked = record.lease ? record.lease->ticket : TicketPtr();
        record.set(ShutdownPhase::Idle);
        break;
      }
      default:
        return base::fail(not_confirmed_text);
    }
  }
  if (blocked)
    notify_blocked(app, *blocked, permission_expired_text);
  return base::fail(permission_expired_text);
}

}  // namespace

std::expected<void, std::string> finish_shutdown(const framework::AppHandle& app) {
  return finish_locked(app, false);
}

std::expected<void, std::string> finish_shutdown_without_stalling(const framework::AppHandle& app) {
  return finish_locked(app, true);
}

void notify_checkpoint(const framework::AppHandle& app, const ShutdownNotice& notice) {
  // A notice that cannot be sent is dropped: the protocol does not depend on it.
  (void)ipc::emit_record(app, checkpoint_event, notice, "main");
}

void notify_blocked(const framework::AppHandle& app, const ShutdownTicket& ticket, std::string_view reason) {
  notify_checkpoint(app, ShutdownNotice::for_ticket(ticket, "blocked"));
  LOG_WARN_WITH(kTarget, logging::fields("reason", std::string(reason)),
                "quit aborted: active work was not confirmed safe");
}

void preserve_recovery_window(const framework::AppHandle& app, std::string_view failure) {
  LOG_ERROR_WITH(kTarget, logging::fields("error", std::string(failure)),
                 "Desktop teardown failed; preserving a reopenable recovery window");
  if (const auto status = app.try_state<startup_status::Startup>())
    status->fail_close(std::string(failure));
  if (const auto& show = quit_hooks(app).show_native_recovery_page)
    show(app);
  else
    note_unregistered_hook("native recovery page");
}

ShutdownNotice status_notice(const ShutdownRecord& record) {
  switch (record.phase) {
    case ShutdownPhase::Preparing:
    case ShutdownPhase::Cancelling:
    case ShutdownPhase::Ready:
      if (const auto& t = record.current_ticket())
        return ShutdownNotice::for_ticket(*t, record.phase == ShutdownPhase::Preparing    ? "preparing"
                                              : record.phase == ShutdownPhase::Cancelling ? "cancelling"
                                                                                          : "ready");
      break;
    default:
      break;
  }
  return ShutdownNotice{std::nullopt, record.generation, "idle"};
}

}  // namespace task_shutdown
