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
// Waking decides under the owner's mutex but resumes after it: the woken coroutines go into a
// `WakeBatch`, declared before the lock so that it is flushed once the lock is released. Resuming
// posts the coroutine to its strand, and a strand that has shut down destroys the coroutine's frame
// right there; that frame's destructors (a channel end, a guard) take the owner's mutex again, which
// must not be held then.
//
// Parked coroutines are known to their execution context: when it shuts down (`Runtime::shutdown`),
// every coroutine still parked is cancelled and its frame destroyed, so nothing waits for ever on a
// wake-up that can no longer come, and no frame is kept alive by the queue it was parked in.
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

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace boost::asio {
class execution_context;
}

namespace runtime::detail {

class Waiter;  // defined in wait.cpp; only ever handled through WaiterPtr
using WaiterPtr = std::shared_ptr<Waiter>;

WaiterPtr make_waiter();

// Coroutines woken under a lock, resumed when the batch is flushed or destroyed. Declare it before
// the lock guard so that its destructor runs after the lock is released:
//   detail::WakeBatch wakes;
//   std::lock_guard lock(m);
//   queue.wake_all(wakes);
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { flush(); }

  void add(WaiterPtr w) { woken_.push_back(std::move(w)); }
  // Resumes the woken coroutines, in the order they were woken. Never call with the lock held.
  void flush();

 private:
  std::vector<WaiterPtr> woken_;
};

// Wakes the waiter; a parked coroutine is resumed when `batch` is flushed. False when it had
// already given up (cancelled) or been woken; a hand-off (mutex ownership, a permit) must then go
// to the next waiter.
bool wake(Waiter& w, WakeBatch& batch);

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

// Cancels every coroutine parked on `ctx`'s executors and destroys its frame, and refuses later
// parks there (they fail as cancelled). For a context that is shutting down; its own shutdown does
// it too, this lets the runtime choose the moment.
void abandon_parked(boost::asio::execution_context& ctx);
// Tells the parks on this thread which context it serves (a runtime's pool thread, for the thread's
// life), sparing them the service lookup.
void serve_on_this_thread(boost::asio::execution_context& ctx);

// A FIFO of waiters. Not synchronised itself: always used under its owner's mutex.
class WaitQueue {
 public:
  void push(WaiterPtr w) { q_.push_back(std::move(w)); }
  void remove(const WaiterPtr& w);
  // Wakes the oldest live waiter; false when none was left.
  bool wake_one(WakeBatch& batch);
  void wake_all(WakeBatch& batch);
  bool empty() const noexcept { return q_.empty(); }
  std::size_t size() const noexcept { return q_.size(); }

 private:
  std::deque<WaiterPtr> q_;
};

// `try_take` may take a WakeBatch& for the waiters it wakes itself (a send waking the receiver).
template <class F>
decltype(auto) call_take(F& f, WakeBatch& batch) {
  if constexpr (std::is_invocable_v<F&, WakeBatch&>)
    return f(batch);
  else
    return f();
}

template <class F>
using take_result_t = typename std::remove_cvref_t<decltype(call_take(
    std::declval<F&>(), std::declval<WakeBatch&>()))>::value_type;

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
      WakeBatch wakes;
      std::lock_guard lock(m);
      r = call_take(try_take, wakes);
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

// Gives a grant back when the coroutine it was handed to is destroyed before it could take it
// (its frame was released by a shutdown after the wake), so the lock or permit is not lost.
template <class G>
struct GrantKeeper {
  std::mutex& m;
  WaitQueue& q;
  WaiterPtr w;
  G give_back;
  bool settled = false;
  ~GrantKeeper() {
    if (settled)
      return;
    if (park_result(*w, true)) {
      give_back();
      return;
    }
    std::lock_guard lock(m);
    q.remove(w);
  }
};

// Awaits a grant: `try_now()` (called with `m` held) takes what is wanted at once, else the caller
// queues on `q` and a successful wake is the grant itself (a mutex handed over, a permit passed
// on). Throws `operation_aborted` when cancelled before the grant. `give_back()` (called without
// the lock) returns a grant that arrived but can no longer be taken.
template <class F, class G>
boost::asio::awaitable<void> wait_for_grant(std::mutex& m, WaitQueue& q, F try_now, G give_back) {
  WaiterPtr w = make_waiter();
  bool now = false;
  {
    std::lock_guard lock(m);
    now = try_now();
    if (!now)
      q.push(w);
  }
  if (now)
    co_return;
  GrantKeeper<G> keeper{m, q, w, std::move(give_back)};
  bool aborted = false;
  try {
    co_await park_op(*w);
  } catch (const boost::system::system_error&) {
    aborted = true;
  }
  keeper.settled = true;
  if (park_result(*w, aborted))
    co_return;
  {
    std::lock_guard lock(m);
    q.remove(w);
  }
  throw_cancelled();
}

// The thread-blocking twin of `wait_for`, for callers outside the worker pool.
template <class F>
take_result_t<F> wait_for_blocking(std::mutex& m, WaitQueue& q, F try_take) {
  for (;;) {
    auto w = make_waiter();
    std::optional<take_result_t<F>> r;
    {
      WakeBatch wakes;
      std::lock_guard lock(m);
      r = call_take(try_take, wakes);
      if (!r)
        q.push(w);
    }
    if (r)
      return std::move(*r);
    block(*w);
  }
}

}  // namespace runtime::detail
