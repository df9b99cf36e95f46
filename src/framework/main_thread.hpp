#pragma once
// Calling into the main thread and waiting for the answer, from threads that are not the main thread.
//
// Never call these while holding a lock that a main-thread job may want: the main thread would wait
// for you while you wait for it. On the main thread itself the function runs at once.

#include <expected>
#include <future>
#include <type_traits>
#include <utility>

#include "framework/app.hpp"

namespace framework {

template <typename F>
auto call_on_main_thread(const AppHandle& app, F fn)
    -> std::expected<std::invoke_result_t<F&>, MainThreadError> {
  using R = std::invoke_result_t<F&>;
  if (app.is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  std::promise<R> promise;
  auto future = promise.get_future();
  auto posted = app.run_on_main_thread([fn = std::move(fn), promise = std::move(promise)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise.set_value();
    } else {
      promise.set_value(fn());
    }
  });
  if (!posted)
    return std::unexpected(posted.error());
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    // The job was destroyed unrun: the loop ended while it was queued.
    return std::unexpected(MainThreadError::dropped);
  }
}

}  // namespace framework
