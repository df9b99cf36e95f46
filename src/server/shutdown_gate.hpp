#pragma once
// The shutdown state and the shutdown gate.
//
// `Shutdown` is the shared record of the quit and task-checkpoint protocol: where the protocol stands
// (its phase with the running generation's ticket or the confirmed lease), the generation counter, the
// one-permit teardown semaphore and the stopped flag. Operations that spawn, publish, restart or retire
// the local service run under its state lock through the gate and only while no quit is in progress.
//
// The state lock's rank: base::LockRank::shutdown_state. It is not re-entrant: no gated operation may
// call the gate again. Notices go out only after it is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/mutex.hpp"
#include "base/panic.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"
#include "local_service/server_state.hpp"
#include "runtime/channels.hpp"
#include "runtime/sync.hpp"

namespace task_shutdown {

enum class ShutdownPhase { Idle, Preparing, Cancelling, Ready, Finished };

// The connection with which a generation's checkpoint request went out, kept so that the same service
// can later be told to cancel it.
struct TaskFence {
  std::string url;
  std::string username;
  base::Secret password;
};

// One quit generation, shared between the phase and the tasks working for it. Two tickets are the same
// generation when their ids are equal; references are never compared.
struct ShutdownTicket {
  std::string id;  // random UUID v4, sent to the service with every checkpoint request
  std::uint32_t generation = 0;
  runtime::Notify cancel_signal;
  base::Mutex<std::shared_ptr<const TaskFence>> fence;  // empty until a prepare request was built
  std::atomic<bool> cancelled{false};                   // set once, never cleared

  // Marks the ticket cancelled and wakes its waiters; the flag is set before the wake, so a waiter that
  // registered first and tests the flag second cannot miss it. True when this call set the flag.
  bool cancel() {
    const bool was = cancelled.exchange(true, std::memory_order_seq_cst);
    cancel_signal.notify_all();
    return !was;
  }
  bool is_cancelled() const { return cancelled.load(std::memory_order_seq_cst); }
};
using TicketPtr = std::shared_ptr<ShutdownTicket>;

// The service's confirmation that it holds a safe checkpoint; it allows retiring that one process until
// the hold ends. Without a ticket it is the payload that the quit preparation hands back.
struct ReadyLease {
  std::optional<server::OwnedService> owner;  // the process the checkpoint covers; none: nothing owned
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t expires_at = 0;  // Unix milliseconds, as the service acknowledged
  TicketPtr ticket;
};

// Guarded by `Shutdown::state`. `ticket` is set in Preparing and Cancelling, `lease` (with its ticket)
// in Ready; both are empty otherwise.
struct ShutdownRecord {
  ShutdownPhase phase = ShutdownPhase::Idle;
  std::uint32_t generation = 0;  // the last generation started; 0 before the first; never wraps
  TicketPtr ticket;
  std::optional<ReadyLease> lease;

  // The ticket the phase holds (the lease's in Ready), or null.
  const TicketPtr& current_ticket() const {
    static const TicketPtr none;
    if (phase == ShutdownPhase::Preparing || phase == ShutdownPhase::Cancelling)
      return ticket;
    if (phase == ShutdownPhase::Ready && lease)
      return lease->ticket;
    return none;
  }
  // True when the phase is `phase` and holds the generation with this id.
  bool holds(ShutdownPhase p, std::string_view id) const {
    const auto& t = current_ticket();
    return phase == p && t && t->id == id;
  }
  void set(ShutdownPhase p, TicketPtr t = {}, std::optional<ReadyLease> l = std::nullopt) {
    phase = p;
    ticket = std::move(t);
    lease = std::move(l);
  }
};

// Managed state, registered by the setup hook right after the start-up status.
struct Shutdown {
  base::Mutex<ShutdownRecord> state{base::LockRank::shutdown_state};
  runtime::Semaphore closing{1};     // held while the workspace is being closed
  std::atomic<bool> stopped{false};  // the owned service was retired; never cleared
  // Set while a gated operation holds `state`. Such an operation runs only in Idle and never moves the
  // phase, so a reader that finds the lock taken by it knows the phase without waiting for it.
  std::atomic<int> gate_running{0};
  // The record's generation, written under `state`, for readers that find the lock taken by a gated
  // operation.
  std::atomic<std::uint32_t> generation_seen{0};
  // The user chose to quit although the checkpoint could not be confirmed.
  std::atomic<bool> force_exit{false};
};

inline constexpr std::string_view cannot_inspect_text = "Cannot inspect shutdown state";
inline constexpr std::string_view restoring_text =
    "Brevaro is restoring its local service. Try opening it again shortly.";
inline constexpr std::string_view finishing_text = "Brevaro is finishing a shutdown operation";

// The registered shutdown state; its absence is a programming error. For code that runs while the
// application does (commands, run events on the main thread); tasks and blocking jobs, which run on
// while the exit clears the states, hold `app.try_state<Shutdown>()` and find none once it has ended.
inline Shutdown& shutdown_state(const framework::AppHandle& app) {
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    base::panic("the shutdown state is not registered");
  return *shutdown;
}

// ran: the operation's result; skipped (nullopt): a shutdown is in progress; failed: the sentence.
template <class R>
using GateOutcome = std::expected<std::optional<R>, std::string>;

namespace detail {
struct GateMark {
  Shutdown& s;
  explicit GateMark(Shutdown& shutdown) : s(shutdown) { s.gate_running.fetch_add(1); }
  ~GateMark() { s.gate_running.fetch_sub(1); }
  GateMark(const GateMark&) = delete;
  GateMark& operator=(const GateMark&) = delete;
};
}  // namespace detail

// Waits for the shutdown lock, runs `op` while holding it unless a quit is in progress. An exception
// escaping `op` poisons the lock.
template <class F>
auto run_unless_shutting_down(const framework::AppHandle& app, F&& op)
    -> GateOutcome<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Tasks ask from the runtime's threads, also while the exit clears the application's states: an
  // application that has ended counts as one that is quitting.
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    return std::optional<R>();
  auto guard = shutdown->state.lock();
  if (!guard)
    return base::fail(cannot_inspect_text);
  if ((*guard)->phase != ShutdownPhase::Idle)
    return std::optional<R>();
  detail::GateMark mark(*shutdown);
  return std::optional<R>(op());
}

// The non-waiting form, for the request that opens or reveals the main window: refuses at once while
// anyone holds the lock. `op` answers expected<T, std::string>; its failure passes through.
template <class F>
auto try_run_unless_shutting_down(const framework::AppHandle& app, F&& op) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  const auto shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    return R(std::unexpect, std::string(finishing_text));
  auto guard = shutdown->state.try_lock();
  if (!guard)
    return R(std::unexpect, std::string(restoring_text));
  if ((*guard)->phase != ShutdownPhase::Idle)
    return R(std::unexpect, std::string(finishing_text));
  detail::GateMark mark(*shutdown);
  return op();
}

// Takes the state lock for a short look from a thread that must not stall (the main thread). When a
// gated operation holds the lock (which may take seconds: a spawn, loopback requests), answers
// `std::nullopt` at once: the phase is then known to be Idle. Short holders are waited out.
inline std::expected<std::optional<base::Mutex<ShutdownRecord>::Guard>, base::LockError>
lock_without_stalling(Shutdown& shutdown) {
  for (;;) {
    auto guard = shutdown.state.try_lock();
    if (guard)
      return std::optional<base::Mutex<ShutdownRecord>::Guard>(std::move(*guard));
    if (guard.error() == base::LockError::poisoned)
      return std::unexpected(base::LockError::poisoned);
    if (shutdown.gate_running.load() > 0)
      return std::optional<base::Mutex<ShutdownRecord>::Guard>();
    std::this_thread::yield();
  }
}

}  // namespace task_shutdown
