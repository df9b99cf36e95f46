#pragma once
// The restart step of the local-service recovery as a task of its own on the blocking pool: it spawns
// a process, so it must not hold a worker thread (nor the locks it takes) on the async runtime.

#include <cstdint>
#include <string>

#include "recovery/recovery_steps.hpp"
#include "runtime/runtime.hpp"

namespace service_recovery {

// Runs `restart_current_service` once on the blocking pool; a job that panicked or was cancelled
// answers its failure text.
template <class T>
runtime::Task<Step<T>> restart_on_blocking_pool(runtime::Runtime& rt, framework::AppHandle app,
                                                std::uint32_t generation, std::string binding,
                                                RestartOperation<T> restart) {
  auto job = [app = std::move(app), generation, binding = std::move(binding), restart = std::move(restart)] {
    return restart_current_service<T>(app, generation, binding, restart);
  };
  auto joined = co_await runtime::spawn_blocking(rt, std::move(job));
  if (!joined)
    co_return std::unexpected(std::move(joined.error().message));
  co_return std::move(*joined);
}

}  // namespace service_recovery
