#pragma once
// The shutdown gate: operations that spawn, publish, restart or retire the local service run under the
// shutdown state's lock and only while no quit is in progress.
//
// This holds the least of the quit protocol's state that the gate needs (the phase, the generation, the
// poisoned mark, the stopped flag); the quit flow adds its tickets and leases to `ShutdownPhase`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/mutex.hpp"
#include "base/panic.hpp"
#include "framework/app.hpp"

namespace task_shutdown {

enum class ShutdownPhase { Idle, Preparing, Cancelling, Ready, Finished };

struct ShutdownRecord {
  ShutdownPhase phase = ShutdownPhase::Idle;
  std::uint32_t generation = 0;
};

// Managed state, registered by the setup hook right after the start-up status. The state lock is the
// outermost lock of everything that spawns, restarts or retires the local service.
struct Shutdown {
  base::Mutex<ShutdownRecord> state;
  std::atomic<bool> stopped{false};  // the owned service was retired; never cleared
};

inline constexpr std::string_view cannot_inspect_text = "Cannot inspect shutdown state";

// ran: the operation's result; skipped (nullopt): a shutdown is in progress; failed: the sentence.
template <class R>
using GateOutcome = std::expected<std::optional<R>, std::string>;

// Waits for the shutdown lock, runs `op` while holding it unless a quit is in progress.
template <class F>
auto run_unless_shutting_down(const framework::AppHandle& app, F&& op)
    -> GateOutcome<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto* shutdown = app.try_state<Shutdown>();
  if (shutdown == nullptr)
    base::panic("the shutdown state is not registered");
  auto guard = shutdown->state.lock();
  if (!guard)
    return std::unexpected(std::string(cannot_inspect_text));
  if ((*guard)->phase != ShutdownPhase::Idle)
    return std::optional<R>();
  return std::optional<R>(op());
}

}  // namespace task_shutdown
