#pragma once
// Calling into the main thread and waiting for the answer, from threads that are not the main thread.
//
// Never call these while holding a lock that a main-thread job may want: the main thread would wait
// for you while you wait for it. On the main thread itself the function runs at once.

#include <chrono>
#include <expected>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "framework/app.hpp"

namespace framework {

namespace detail {
// Looks for the answer for a moment before the caller sleeps on it: a main-thread job is usually done
// within microseconds, and a sleeping caller takes tens of microseconds to be woken and run again.
template <typename Future>
void look_for_answer(const Future& future) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  for (unsigned i = 1; future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    std::this_thread::yield();  // the main thread may be waiting for this processor
    if (i % 8 == 0 && std::chrono::steady_clock::now() >= until)
      return;
  }
}
}  // namespace detail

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
  detail::look_for_answer(future);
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
