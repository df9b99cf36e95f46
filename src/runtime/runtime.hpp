#pragma once
// The async runtime: a worker pool for coroutines and a separate pool for blocking work.
//
// Every task is a C++20 coroutine (`Task<T>` is Asio's awaitable). `spawn` starts one on its own
// strand of the worker pool and gives back a `JoinHandle`; an exception that escapes the task is
// the task's "panic" and comes back from `join` as a `JoinError` carrying its message, so one failed
// task never takes the process down. Cancellation is Asio's: an aborted task, the loser of a `race`
// and the inner task of an expired `timeout` see their pending wait fail with `operation_aborted`
// and unwind. Work that blocks a thread (files, SQLite, child processes) goes to `spawn_blocking`,
// which hands the job a `CancelToken` it may check, since a running thread cannot be interrupted.
//
// The heavy parts of Asio (the io_context, timers, parallel groups) stay in runtime.cpp; this header
// only needs what coroutines themselves require.
//
// Two GCC 12 coroutine faults every coroutine in the project must steer around:
// - A non-trivial temporary inside a `co_await` expression (a capturing lambda, a braced
//   initializer, a string built in place) may be destroyed twice. Name it first, then await:
//     auto job = [h] { ... };  auto r = co_await on_main_thread(h, std::move(job));
// - A capturing coroutine lambda invoked in place (`spawn(rt, [x]() -> Task<T> {...}())`) leaves
//   its captures in a destroyed temporary. Pass the lambda uncalled to `spawn`/`block_on`, which
//   keep it alive, or pass the values as parameters.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait.hpp"

namespace boost::asio {
class io_context;
}

namespace runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Why a task produced no value.
struct JoinError {
  std::string message;
  bool panicked = false;   // an exception escaped the task; `message` is its text
  bool cancelled = false;  // the task was aborted (or the runtime shut down under it)
};

// The error of an expired `timeout`.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

struct Options {
  std::size_t workers = 2;           // threads running coroutines
  std::size_t blocking_threads = 4;  // threads running `spawn_blocking` jobs
};

class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker pool. Prefer `spawn`: a bare co_spawn on this executor gets no strand of its own,
  // and cancelling such a coroutine from another thread is a data race.
  boost::asio::any_io_executor executor();
  boost::asio::io_context& io_context();
  // A fresh strand of the worker pool; each spawned task runs on one.
  boost::asio::any_io_executor new_strand();

  boost::asio::any_io_executor blocking_executor();
  // Queues a job on the blocking pool.
  void post_blocking(std::move_only_function<void()> job);

  // Stops both pools and joins their threads. Tasks still pending are destroyed; their join
  // handles report a cancelled JoinError. Idempotent; the destructor calls it too. Must not be
  // called from one of the runtime's own threads.
  void shutdown();
  bool is_shut_down() const noexcept;

  // The runtime whose worker or blocking thread the caller is on, else nullptr.
  static Runtime* current() noexcept;
  // True on one of this runtime's worker threads (where blocking waits would stall the pool).
  bool on_worker_thread() const noexcept;

  // Set once `shutdown` begins; blocking jobs see it through their CancelToken.
  const std::shared_ptr<std::atomic<bool>>& stopping_flag() const noexcept { return stopping_; }

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::mutex shutdown_mutex_;
};

// A flag a blocking job can poll: set when whoever awaited the job gave up on it, or when the
// runtime is shutting down.
class CancelToken {
 public:
  CancelToken() : own_(std::make_shared<std::atomic<bool>>(false)) {}
  CancelToken(std::shared_ptr<std::atomic<bool>> runtime_stopping)
      : own_(std::make_shared<std::atomic<bool>>(false)), stopping_(std::move(runtime_stopping)) {}

  bool is_cancelled() const noexcept {
    return own_->load(std::memory_order_acquire) || (stopping_ && stopping_->load(std::memory_order_acquire));
  }
  void cancel() const noexcept { own_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> own_;
  std::shared_ptr<std::atomic<bool>> stopping_;
};

namespace detail {

// The JoinError for an exception that ended a task.
JoinError join_error_from(std::exception_ptr e, bool abort_requested);
JoinError shutdown_join_error();
JoinError cancelled_join_error();

struct JoinStateBase {
  std::mutex m;
  WaitQueue waiters;
  bool finished = false;
  bool taken = false;
  bool abort_requested = false;
  std::mutex emit_mutex;  // cancellation_signal::emit is not safe to call concurrently
  boost::asio::cancellation_signal signal;
  boost::asio::any_io_executor strand;

  void request_abort();
};

template <class T>
struct JoinState : JoinStateBase {
  std::optional<std::expected<T, JoinError>> result;

  void complete(std::expected<T, JoinError> r) {
    WakeBatch wakes;
    std::lock_guard lock(m);
    if (finished)
      return;
    result.emplace(std::move(r));
    finished = true;
    waiters.wake_all(wakes);
  }
  std::optional<std::expected<T, JoinError>> try_take() {
    if (!finished)
      return std::nullopt;
    if (taken)
      return std::expected<T, JoinError>(std::unexpect, JoinError{"join result already taken"});
    taken = true;
    return std::move(result);
  }
};

// Completes the join state if the task's frame is destroyed without finishing (runtime shutdown).
// It is a parameter of the task's outermost coroutine, so it lives in the frame from its creation:
// a task destroyed before it ever ran still answers its joiners.
template <class T>
struct JoinGuard {
  std::shared_ptr<JoinState<T>> st;
  explicit JoinGuard(std::shared_ptr<JoinState<T>> s) : st(std::move(s)) {}
  JoinGuard(JoinGuard&&) noexcept = default;  // leaves the source empty
  JoinGuard& operator=(JoinGuard&&) = delete;
  ~JoinGuard() {
    if (st)
      st->complete(std::unexpected(shutdown_join_error()));
  }
};

template <class T>
Task<void> run_task(JoinGuard<T> guard, Task<T> task) {
  std::shared_ptr<JoinState<T>> st = guard.st;
  std::optional<std::expected<T, JoinError>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (...) {
    bool aborted;
    {
      std::lock_guard lock(st->m);
      aborted = st->abort_requested;
    }
    out.emplace(std::unexpected(join_error_from(std::current_exception(), aborted)));
  }
  st->complete(std::move(*out));
}

// The co_spawn completion. It keeps the join state (which owns the cancellation signal the
// coroutine's slot points into) alive until the coroutine has fully unwound, by releasing it from
// a later handler on the same strand.
template <class T>
struct SpawnDone {
  std::shared_ptr<JoinState<T>> st;
  void operator()(std::exception_ptr) {
    auto ex = st->strand;
    boost::asio::post(ex, [keep = std::move(st)] {});
  }
};

}  // namespace detail

// Drop it before its Runtime is destroyed (shutting the runtime down first is fine): the task's
// strand lives in the runtime's worker pool.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  // Waits for the task's end. The result can be taken once; cancelling the waiting coroutine
  // leaves the task running.
  Task<std::expected<T, JoinError>> join() {
    if (!st_)
      co_return std::unexpected(JoinError{"join handle is empty"});
    auto st = st_;
    co_return co_await detail::wait_for(st->m, st->waiters, [&] { return st->try_take(); });
  }

  // Blocks the calling thread until the task ends. Refused on a worker thread, where it could wait
  // for work that needs that very thread.
  std::expected<T, JoinError> wait() {
    if (!st_)
      return std::unexpected(JoinError{"join handle is empty"});
    if (auto* rt = Runtime::current(); rt && rt->on_worker_thread())
      return std::unexpected(JoinError{"a blocking wait was attempted on a runtime worker thread"});
    auto st = st_;
    return detail::wait_for_blocking(st->m, st->waiters, [&] { return st->try_take(); });
  }

  // Cancels the task: its pending wait fails and it unwinds. No effect once it has finished.
  void abort() {
    if (st_)
      st_->request_abort();
  }

  bool is_finished() const {
    if (!st_)
      return true;
    std::lock_guard lock(st_->m);
    return st_->finished;
  }

  bool valid() const noexcept { return static_cast<bool>(st_); }

 private:
  std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `task` on a fresh strand of `ex`'s execution context (normally the worker pool).
template <class T>
JoinHandle<T> spawn_on(boost::asio::any_io_executor strand, Task<T> task) {
  auto st = std::make_shared<detail::JoinState<T>>();
  st->strand = strand;
  boost::asio::co_spawn(strand, detail::run_task<T>(detail::JoinGuard<T>(st), std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            st->signal.slot(), boost::asio::bind_executor(strand, detail::SpawnDone<T>{st})));
  return JoinHandle<T>(std::move(st));
}

// Starts `task` on the worker pool. Dropping the handle detaches the task; it keeps running.
template <class T>
JoinHandle<T> spawn(Runtime& rt, Task<T> task) {
  if (rt.is_shut_down()) {
    // The task would never run; answer its joiners at once instead of leaving them waiting.
    auto st = std::make_shared<detail::JoinState<T>>();
    st->complete(std::unexpected(detail::shutdown_join_error()));
    return JoinHandle<T>(std::move(st));
  }
  return spawn_on<T>(rt.new_strand(), std::move(task));
}

namespace detail {
template <class F>
concept TaskFactory = requires(F& f) {
  { f() } -> std::same_as<Task<typename decltype(f())::value_type>>;
};

// Keeps the callable (and so a lambda's captures) alive in this frame while its coroutine runs.
// A coroutine lambda invoked in place would leave its captures behind in a destroyed temporary.
template <class F>
auto call_keeping(F f) -> decltype(f()) {
  co_return co_await f();
}
}  // namespace detail

// Starts the coroutine `f()` on the worker pool, keeping `f` alive until it ends: the safe way to
// spawn a capturing lambda.
template <detail::TaskFactory F>
auto spawn(Runtime& rt, F f) {
  return spawn(rt, detail::call_keeping(std::move(f)));
}

// Runs `task` to its end from a thread outside the worker pool (the main thread, tests).
template <class T>
std::expected<T, JoinError> block_on(Runtime& rt, Task<T> task) {
  return spawn(rt, std::move(task)).wait();
}
template <detail::TaskFactory F>
auto block_on(Runtime& rt, F f) {
  return spawn(rt, std::move(f)).wait();
}

namespace detail {

template <class F>
constexpr bool takes_token = std::invocable<F&, CancelToken>;

template <class F>
using blocking_result_t = typename std::conditional_t<takes_token<F>, std::invoke_result<F&, CancelToken>,
                                                      std::invoke_result<F&>>::type;

template <class R>
struct BlockingJob {
  std::mutex m;
  WaitQueue waiters;
  std::optional<std::expected<R, JoinError>> result;
  CancelToken token;

  void complete(std::expected<R, JoinError> r) {
    WakeBatch wakes;
    std::lock_guard lock(m);
    result.emplace(std::move(r));
    waiters.wake_all(wakes);
  }
};

// Bounces a blocking job that the runtime destroyed unrun (shutdown) into a cancelled result.
template <class R>
struct BlockingGuard {
  std::shared_ptr<BlockingJob<R>> job;
  bool ran = false;
  explicit BlockingGuard(std::shared_ptr<BlockingJob<R>> j) : job(std::move(j)) {}
  BlockingGuard(BlockingGuard&& o) noexcept : job(std::move(o.job)), ran(o.ran) {}
  BlockingGuard& operator=(BlockingGuard&&) = delete;
  ~BlockingGuard() {
    if (job && !ran)
      job->complete(std::unexpected(shutdown_join_error()));
  }
};

}  // namespace detail

// Runs `fn` on the blocking pool and awaits its result. `fn` may take a CancelToken; the token is set
// when the awaiting coroutine is cancelled (which then returns a cancelled JoinError at once, without
// waiting for the job) or when the runtime shuts down. A job cancelled before it starts never runs.
template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> Task<std::expected<detail::blocking_result_t<F>, JoinError>> {
  using R = detail::blocking_result_t<F>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  job->token = CancelToken(rt.stopping_flag());
  rt.post_blocking([guard = detail::BlockingGuard<R>(job), fn = std::move(fn)]() mutable {
    guard.ran = true;
    auto& j = *guard.job;
    if (j.token.is_cancelled()) {
      j.complete(std::unexpected(detail::cancelled_join_error()));
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        if constexpr (detail::takes_token<F>)
          fn(j.token);
        else
          fn();
        j.complete({});
      } else {
        if constexpr (detail::takes_token<F>)
          j.complete(fn(j.token));
        else
          j.complete(fn());
      }
    } catch (...) {
      j.complete(std::unexpected(detail::join_error_from(std::current_exception(), false)));
    }
  });
  try {
    co_return co_await detail::wait_for(job->m, job->waiters,
                                        [&]() -> std::optional<std::expected<R, JoinError>> {
                                          if (!job->result)
                                            return std::nullopt;
                                          return std::move(job->result);
                                        });
  } catch (const boost::system::system_error&) {
    job->token.cancel();
  }
  co_return std::unexpected(detail::cancelled_join_error());
}

// Spawn-blocking on the runtime of the calling thread (which must be one of a runtime's threads).
template <class F>
auto spawn_blocking(F fn) -> Task<std::expected<detail::blocking_result_t<F>, JoinError>> {
  Runtime* rt = Runtime::current();
  if (!rt)
    co_return std::unexpected(JoinError{"no runtime on this thread"});
  co_return co_await spawn_blocking(*rt, std::move(fn));
}

// Waits for `d` on a steady timer (cancellable).
Task<void> sleep(std::chrono::steady_clock::duration d);

namespace detail {

template <class T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<void> store_into(Task<T> t, std::optional<value_t<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    out.emplace();
  } else {
    out.emplace(co_await std::move(t));
  }
}

// Runs both on the current executor; returns the index of the first to finish, after cancelling
// the other and waiting for its end. Rethrows the winner's exception.
Task<std::size_t> race_void(Task<void> a, Task<void> b);

}  // namespace detail

// Runs `a` and `b` concurrently; the first to finish wins and the other is cancelled (and awaited,
// so nothing of it still runs afterwards). Neither side has priority. If the winner ended with an
// exception, it is rethrown. A void side yields std::monostate.
template <class A, class B>
Task<std::variant<detail::value_t<A>, detail::value_t<B>>> race(Task<A> a, Task<B> b) {
  std::optional<detail::value_t<A>> ra;
  std::optional<detail::value_t<B>> rb;
  std::size_t winner = co_await detail::race_void(detail::store_into<A>(std::move(a), ra),
                                                  detail::store_into<B>(std::move(b), rb));
  using V = std::variant<detail::value_t<A>, detail::value_t<B>>;
  if (winner == 0)
    co_return V(std::in_place_index<0>, std::move(*ra));
  co_return V(std::in_place_index<1>, std::move(*rb));
}

// Runs `task` for at most `d`; on expiry the task is cancelled and awaited, and TimedOut returned.
template <class T>
Task<std::expected<T, TimedOut>> timeout(std::chrono::steady_clock::duration d, Task<T> task) {
  auto r = co_await race<T, void>(std::move(task), sleep(d));
  if (r.index() == 1)
    co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace runtime
