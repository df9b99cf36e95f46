#pragma once
// Calling into the main thread and waiting for the answer, from threads that are not the main thread.
//
// Never call these while holding a lock that a main-thread job may want: the main thread would wait
// for you while you wait for it. On the main thread itself the function runs at once.

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "framework/app.hpp"

namespace framework {

namespace detail {

// How long a thread that hands work to another keeps looking for the outcome before it sleeps. A hop
// between threads is usually answered within a few microseconds, while a sleeping thread takes tens
// of microseconds to be woken and scheduled again.
inline constexpr auto kLookBeforeSleep = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks for `ready` for up to `span` and answers whether it came. For the first microseconds it looks
// between processor pauses: a system call costs a microsecond or more here, and its return is when
// the looker would see the change. Then it gives way to any other thread waiting for this processor
// on every look, as a busy machine needs: the thread that will bring what it looks for may be
// waiting for this very processor.
template <typename Ready>
bool look_for(Ready&& ready, std::chrono::microseconds span = kLookBeforeSleep) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPausingFor = std::chrono::microseconds(3);
  const auto start = Clock::now();
  const auto pausing_until = start + kPausingFor;
  const auto until = start + span;
  for (unsigned i = 1;; ++i) {
    if (ready())
      return true;
    cpu_relax();
    if (i % 16 == 0 && Clock::now() >= pausing_until)
      break;
  }
  for (unsigned i = 1;; ++i) {
    if (ready())
      return true;
    std::this_thread::yield();
    if (i % 8 == 0 && Clock::now() >= until)
      return ready();
  }
}

// Looks for a future's answer for a moment before the caller sleeps on it.
template <typename Future>
void look_for_answer(const Future& future) {
  (void)look_for([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

// The answer of one main-thread call, shared by the job and its waiting caller. The job writes the
// value, then the state; a job destroyed unrun (the loop ended while it was queued) or whose function
// threw leaves it dropped. No lock and no system call on the way unless the caller sleeps.
template <typename R>
struct MainThreadAnswer {
  enum : int { pending, done, dropped };
  std::atomic<int> state{pending};
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};

  void finish(int outcome) {
    state.store(outcome, std::memory_order_release);
    state.notify_all();
  }
  int wait() {
    if (!look_for([&] { return state.load(std::memory_order_acquire) != pending; }))
      state.wait(pending, std::memory_order_acquire);
    return state.load(std::memory_order_acquire);
  }
};

template <typename F, typename R>
class MainThreadCall {
 public:
  MainThreadCall(F fn, std::shared_ptr<MainThreadAnswer<R>> answer)
      : fn_(std::move(fn)), answer_(std::move(answer)) {}
  MainThreadCall(MainThreadCall&&) noexcept = default;
  MainThreadCall& operator=(MainThreadCall&&) = delete;
  ~MainThreadCall() {
    if (answer_)
      answer_->finish(MainThreadAnswer<R>::dropped);
  }
  void operator()() {
    auto answer = std::move(answer_);
    struct DropOnThrow {
      std::shared_ptr<MainThreadAnswer<R>>& answer;
      ~DropOnThrow() {
        if (answer)
          answer->finish(MainThreadAnswer<R>::dropped);
      }
    } guard{answer};
    if constexpr (std::is_void_v<R>)
      fn_();
    else
      answer->value.emplace(fn_());
    std::exchange(answer, nullptr)->finish(MainThreadAnswer<R>::done);
  }

 private:
  F fn_;
  std::shared_ptr<MainThreadAnswer<R>> answer_;
};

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
  auto answer = std::make_shared<detail::MainThreadAnswer<R>>();
  auto posted = app.run_on_main_thread(detail::MainThreadCall<F, R>(std::move(fn), answer));
  if (!posted)
    return std::unexpected(posted.error());
  if (answer->wait() != detail::MainThreadAnswer<R>::done)
    return std::unexpected(MainThreadError::dropped);
  if constexpr (std::is_void_v<R>)
    return {};
  else
    return std::move(*answer->value);
}

}  // namespace framework
