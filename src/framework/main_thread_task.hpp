#pragma once
// Awaiting a main-thread job from a coroutine of the async runtime. The coroutine is suspended, not a
// worker thread blocked, while the main thread gets round to the job.

#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/app.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace framework {

template <typename R>
using MainThreadValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Runs `fn` on the main thread and answers its result; `loop_ended` when the loop no longer runs jobs,
// `dropped` when the loop ended while the job was queued.
template <typename F>
auto on_main_thread(AppHandle app, F fn)
    -> runtime::Task<std::expected<MainThreadValue<std::invoke_result_t<F&>>, MainThreadError>> {
  using R = std::invoke_result_t<F&>;
  using V = MainThreadValue<R>;
  // No structured bindings here: GCC 12 mishandles them in coroutine frames.
  auto pair = runtime::oneshot<V>();
  auto tx = std::move(pair.sender);
  auto rx = std::move(pair.receiver);
  auto posted = app.run_on_main_thread([fn = std::move(fn), tx = std::move(tx)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      (void)tx.send(std::monostate{});
    } else {
      (void)tx.send(fn());
    }
  });
  if (!posted)
    co_return std::unexpected(posted.error());
  auto got = co_await rx.recv();
  if (!got)
    co_return std::unexpected(MainThreadError::dropped);
  co_return std::move(*got);
}

}  // namespace framework
