#pragma once
// What the model-connection watches share: the finished-shutdown test and the way their blocking
// steps run.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "server/shutdown_gate.hpp"

namespace gateway_recovery {

inline constexpr std::string_view worker_unavailable_text = "Local task worker unavailable";

// The application has completed its shutdown (a state that is not registered counts as not).
inline bool shutdown_finished(const framework::AppHandle& app) {
  const auto shutdown = app.try_state<task_shutdown::Shutdown>();
  return shutdown != nullptr && shutdown->stopped.load(std::memory_order_seq_cst);
}

// Runs `fn` (answering std::expected<T, std::string>) on the blocking pool and awaits it; a job that
// failed or was cancelled answers `failure`. `fn` must own what it uses: a cancelled wait returns
// while the job may still run.
template <class F>
runtime::Task<std::invoke_result_t<F&>> on_blocking_pool(F fn,
                                                         std::string_view failure = worker_unavailable_text) {
  using R = std::invoke_result_t<F&>;
  auto joined = co_await runtime::spawn_blocking(std::move(fn));
  if (!joined)
    co_return R(std::unexpect, std::string(failure));
  co_return std::move(*joined);
}

}  // namespace gateway_recovery
