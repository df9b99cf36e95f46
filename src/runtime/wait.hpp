#pragma once
// The one suspension primitive every runtime type is built from: a parked waiter.
//
// A coroutine (or a plain thread) that has to wait for a state change registers a `Waiter` in its
// owner's `WaitQueue` while holding the owner's mutex, then parks. Whoever changes the state wakes
// waiters under that same mutex, so a check-then-register can never lose a wake-up. A waiter is
// either woken or cancelled, never both: the decision is taken under the waiter's own lock, which
// lets a mutex hand its ownership to the next *live* waiter and lets an abandoned wait leave without
// taking a permit or an item with it.
//
// Callers normally use `wait_for`, which loops "try to take, else park" and turns a cancelled park
// into the usual Asio `operation_aborted` error.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace runtime::detail {

class Waiter;  // defined in wait.cpp; only ever handled through WaiterPtr
using WaiterPtr = std::shared_ptr<Waiter>;

WaiterPtr make_waiter();

// Wakes the waiter. False when it had already given up (cancelled) or been woken; a hand-off
// (mutex ownership, a permit) must then go to the next waiter.
bool wake(Waiter& w);

// Suspends the calling coroutine until `w` is woken or the coroutine is cancelled first. Use as
//   bool aborted = false;
//   try { co_await park_op(*w); } catch (const boost::system::system_error&) { aborted = true; }
//   bool woken = park_result(*w, aborted);
// `park_result` is true when woken, false when cancelled first; the caller then cleans its
// registration up. `park_op` is a plain function rather than a coroutine of its own: with GCC 12 a
// nested coroutine frame holding the waiter freed it early (a use-after-free under the sanitizer).
boost::asio::awaitable<void> park_op(Waiter& w);
bool park_result(Waiter& w, bool aborted_early);

// Blocks the calling thread until `w` is woken. Not cancellable; never call on a worker thread.
void block(Waiter& w);

// Throws the error Asio's own operations throw when cancelled.
[[noreturn]] void throw_cancelled();

// A FIFO of waiters. Not synchronised itself: always used under its owner's mutex.
class WaitQueue {
 public:
  void push(WaiterPtr w) { q_.push_back(std::move(w)); }
  void remove(const WaiterPtr& w);
  // Wakes the oldest live waiter; false when none was left.
  bool wake_one();
  void wake_all();
  bool empty() const noexcept { return q_.empty(); }
  std::size_t size() const noexcept { return q_.size(); }

 private:
  std::deque<WaiterPtr> q_;
};

template <class F>
using take_result_t = typename std::invoke_result_t<F&>::value_type;

// Awaits until `try_take()` (called with `m` held, returning an optional) yields a value. Every
// state change that can make it succeed must wake `q` under `m`.
template <class F>
boost::asio::awaitable<take_result_t<F>> wait_for(std::mutex& m, WaitQueue& q, F try_take) {
  // No co_return while the lock is held and no objects scoped to the loop body across the
  // co_await: the plainest shape for GCC 12's coroutine lowering.
  WaiterPtr w;
  std::optional<take_result_t<F>> r;
  for (;;) {
    w = make_waiter();
    {
      std::lock_guard lock(m);
      r = try_take();
      if (!r)
        q.push(w);
    }
    if (r)
      break;
    bool aborted = false;
    try {
      co_await park_op(*w);
    } catch (const boost::system::system_error&) {
      aborted = true;
    }
    if (!park_result(*w, aborted)) {
      {
        std::lock_guard lock(m);
        q.remove(w);
      }
      throw_cancelled();
    }
  }
  co_return std::move(*r);
}

// The thread-blocking twin of `wait_for`, for callers outside the worker pool.
template <class F>
take_result_t<F> wait_for_blocking(std::mutex& m, WaitQueue& q, F try_take) {
  for (;;) {
    auto w = make_waiter();
    {
      std::lock_guard lock(m);
      if (auto r = try_take())
        return std::move(*r);
      q.push(w);
    }
    block(*w);
  }
}

}  // namespace runtime::detail
