#include "runtime/runtime.hpp"

#include <array>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/panic.hpp"

namespace runtime {

namespace {
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_worker = false;
}  // namespace

// Asio's queues take no post while shutdown() empties them (a strand's ready queue is filled
// outside its lock), yet threads outside the runtime keep waking tasks through its executors. So
// every executor the runtime hands out goes through its context's gate: each post holds the gate
// open while it lands; shutdown() closes it, waiting for the posts in flight, before it drains, and
// a post after that destroys its work at once, so the task's frame goes and its joiners hear of it.
namespace {
struct Gate {
  std::shared_mutex m;
  bool closed = false;
};

// An io_context whose pending handlers can be destroyed on demand, so that shutdown() (not only the
// destructor) releases the frames of unfinished tasks and their joiners learn of it.
struct Context : boost::asio::io_context {
  using boost::asio::io_context::io_context;
  void destroy_pending() { boost::asio::execution_context::shutdown(); }
  void close() {
    std::unique_lock lock(gate.m);
    gate.closed = true;
  }
  Gate gate;
};

// Holds only the inner executor, so that an any_io_executor keeps it in place rather than on the
// heap; the gate is found through the context, which is always one of the runtime's.
template <class Inner>
class GatedExecutor {
 public:
  explicit GatedExecutor(Inner inner) : inner_(std::move(inner)) {}

  template <class Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
      const Property& p) const {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return GatedExecutor<Next>(boost::asio::require(inner_, p));
  }
  template <class Property>
  requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
      const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return GatedExecutor<Next>(boost::asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    std::decay_t<F> work(std::forward<F>(f));
    auto& ctx = static_cast<Context&>(boost::asio::query(inner_, boost::asio::execution::context));
    // On one of the context's own threads the work may run inline, and the gate must not be held
    // across it: it would sit under every lock the work takes, while threads that hold those locks
    // post through the gate. Nor is it needed there: shutdown() joins these threads before it closes
    // the gate and empties the queues.
    if (ctx.get_executor().running_in_this_thread()) {
      inner_.execute(std::move(work));
      return;
    }
    auto& gate = ctx.gate;
    {
      std::shared_lock lock(gate.m);
      if (!gate.closed) {
        inner_.execute(std::move(work));
        return;
      }
    }
    // Closed: `work` is destroyed here, unrun, with no lock held.
  }

  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

template <class Inner>
boost::asio::any_io_executor gated(Inner inner) {
  return GatedExecutor<Inner>(std::move(inner));
}
}  // namespace

struct Runtime::Pools {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  explicit Pools(const Options& o)
      : workers(static_cast<int>(std::max<std::size_t>(o.workers, 1))),
        blocking(static_cast<int>(std::max<std::size_t>(o.blocking_threads, 1))),
        worker_guard(workers.get_executor()),
        blocking_guard(blocking.get_executor()) {}

  Context workers;
  Context blocking;
  std::optional<Guard> worker_guard;
  std::optional<Guard> blocking_guard;
  // The first worker is made by the constructor and makes the others before it serves: a thread
  // costs the better part of a millisecond on some machines, and the program's start should not
  // wait for six of them. Only the first thread touches `others` until it is joined.
  std::thread first;
  std::vector<std::thread> others;
  bool stopped = false;
};

Runtime::Runtime(Options options)
    : pools_(std::make_unique<Pools>(options)), stopping_(std::make_shared<std::atomic<bool>>(false)) {
  auto serve = [this](Context& ctx, bool worker, const std::string& name) {
    base::set_current_thread_name(name);
    t_runtime = this;
    t_worker = worker;
    detail::serve_on_this_thread(ctx);
    // Tasks turn their exceptions into join errors, so one escaping here is a runtime bug; keep
    // the thread serving rather than losing the pool.
    for (;;) {
      try {
        ctx.run();
        break;
      } catch (...) {
      }
    }
    t_runtime = nullptr;
    t_worker = false;
  };
  const std::size_t workers = std::max<std::size_t>(options.workers, 1);
  const std::size_t blocking = std::max<std::size_t>(options.blocking_threads, 1);
  pools_->first = std::thread([this, serve, workers, blocking] {
    // Work posted meanwhile waits in the contexts' queues. A thread that cannot be made here ends the
    // process: a pool short of its threads could leave work queued for ever.
    for (std::size_t i = 1; i < workers; ++i)
      pools_->others.emplace_back(serve, std::ref(pools_->workers), true, "rt-worker-" + std::to_string(i));
    for (std::size_t i = 0; i < blocking; ++i)
      pools_->others.emplace_back(serve, std::ref(pools_->blocking), false,
                                  "rt-blocking-" + std::to_string(i));
    serve(pools_->workers, true, "rt-worker-0");
  });
}

Runtime::~Runtime() {
  shutdown();
}

boost::asio::any_io_executor Runtime::executor() {
  return gated(pools_->workers.get_executor());
}
boost::asio::io_context& Runtime::io_context() {
  return pools_->workers;
}
boost::asio::any_io_executor Runtime::new_strand() {
  return gated(boost::asio::make_strand(pools_->workers));
}
boost::asio::any_io_executor Runtime::blocking_executor() {
  return gated(pools_->blocking.get_executor());
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  // move_only_function is not copyable, and Asio handlers must be movable only; wrap it anyway so
  // the handler type stays simple.
  boost::asio::post(blocking_executor(), [job = std::move(job)]() mutable { job(); });
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (pools_->stopped)
    return;
  pools_->stopped = true;
  pools_->worker_guard.reset();
  pools_->blocking_guard.reset();
  pools_->workers.stop();
  pools_->blocking.stop();
  // Only once the pools run nothing more: code that waits for the shutdown on a worker and then
  // returns must not free that worker for a task still queued behind it.
  stopping_->store(true, std::memory_order_release);
  // The first thread has made the others by the time it ends.
  if (pools_->first.joinable())
    pools_->first.join();
  for (auto& t : pools_->others)
    if (t.joinable())
      t.join();
  pools_->others.clear();
  // Waits for posts still landing; from here on, work handed to the runtime is destroyed unrun.
  pools_->blocking.close();
  pools_->workers.close();
  // Destroy what is still queued: unrun blocking jobs first (they wake their awaiting coroutines,
  // which are then destroyed with the rest), then the parked and the pending coroutine frames,
  // which complete their join handles with a cancelled error. Both contexts stay alive, so stray executors
  // stay valid.
  pools_->blocking.destroy_pending();
  // Coroutines parked on a channel, lock or notifier are in no Asio queue; release them too, so
  // their joiners hear of it and nothing they hold stays alive waiting for a wake-up.
  detail::abandon_parked(pools_->workers);
  pools_->workers.destroy_pending();
}

bool Runtime::is_shut_down() const noexcept {
  return stopping_->load(std::memory_order_acquire);
}

Runtime* Runtime::current() noexcept {
  return t_runtime;
}
bool Runtime::on_worker_thread() const noexcept {
  return t_runtime == this && t_worker;
}

namespace detail {

JoinError join_error_from(std::exception_ptr e, bool abort_requested) {
  std::string message;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    message = ex.what();
  } catch (...) {
    message = "unknown exception";
  }
  if (abort_requested)
    return JoinError{"task was cancelled", false, true};
  return JoinError{std::move(message), true, false};
}

JoinError shutdown_join_error() {
  return JoinError{"the runtime shut down before the task finished", false, true};
}
JoinError cancelled_join_error() {
  return JoinError{"task was cancelled", false, true};
}

void JoinStateBase::request_abort() {
  {
    std::lock_guard lock(m);
    if (finished)
      return;
    abort_requested = true;
  }
  // The co_spawn cancellation handler re-dispatches onto the task's strand, so emitting from any
  // thread is safe as long as emits themselves are serialised.
  std::lock_guard lock(emit_mutex);
  signal.emit(boost::asio::cancellation_type::terminal);
}

namespace {

using RaceDone = boost::asio::any_completion_handler<void(std::exception_ptr, std::size_t)>;

// What the two sides of a race and the coroutine awaiting it share. Everything in it is used on that
// coroutine's executor (its strand) only.
struct RaceState {
  boost::asio::any_io_executor ex;
  std::array<boost::asio::cancellation_signal, 2> sides;
  std::array<bool, 2> ended{false, false};
  std::optional<std::size_t> winner;
  std::exception_ptr error;  // the winner's
  int running = 0;
  boost::asio::cancellation_slot awaiting_slot;
  RaceDone done;  // declared last, so destroyed first: the awaiting frame may still point into the signals
};

// Passes a cancellation of the awaiting coroutine on to the sides still running.
struct ForwardCancel {
  RaceState* st;
  void operator()(boost::asio::cancellation_type_t type) {
    for (std::size_t i = 0; i < 2; ++i)
      if (!st->ended[i])
        st->sides[i].emit(type);
  }
};

// The first side to end wins, decided in that side's own coroutine as it ends: the other is then
// cancelled before anything else runs on the strand, so a receive it was just woken for gives up
// without taking the item (see `wait_for`), and nothing it had already taken can go unreported.
Task<void> race_side(std::shared_ptr<RaceState> st, std::size_t i, Task<void> t) {
  std::exception_ptr e;
  try {
    co_await std::move(t);
  } catch (...) {
    e = std::current_exception();
  }
  st->ended[i] = true;
  if (!st->winner) {
    st->winner = i;
    st->error = e;
    if (!st->ended[1 - i])
      st->sides[1 - i].emit(boost::asio::cancellation_type::terminal);
  }
}

void side_finished(RaceState& st) {
  if (--st.running > 0)
    return;
  if (st.awaiting_slot.is_connected())
    st.awaiting_slot.clear();
  RaceDone done;
  done.swap(st.done);
  std::move(done)(st.error, st.winner.value_or(0));
}

// A side's co_spawn completion. The side's coroutine still unwinds after this returns, and its
// cancellation slot points into the shared state, so the state is let go of from a later handler.
struct SideDone {
  std::shared_ptr<RaceState> st;
  void operator()(std::exception_ptr) {
    auto ex = st->ex;
    boost::asio::post(ex, [st = std::move(st)] { side_finished(*st); });
  }
};

struct StartRace {
  boost::asio::any_io_executor ex;

  template <class Handler>
  void operator()(Handler handler, Task<void> a, Task<void> b) {
    auto st = std::make_shared<RaceState>();
    st->ex = ex;
    {
      RaceDone stored(std::move(handler));
      st->done.swap(stored);
    }
    // The type-erased handler put its own proxy into the awaiting coroutine's slot; ours goes there.
    st->awaiting_slot = st->done.get_cancellation_slot();
    if (st->awaiting_slot.is_connected())
      st->awaiting_slot.template emplace<ForwardCancel>(ForwardCancel{st.get()});
    st->running = 1;
    boost::asio::co_spawn(ex, race_side(st, 0, std::move(a)),
                          boost::asio::bind_cancellation_slot(st->sides[0].slot(), SideDone{st}));
    // The first side runs inline up to its first wait; one that already ended has won outright, and
    // the second is not started at all (it could otherwise take an item nobody would see).
    if (st->winner)
      return;
    st->running = 2;
    boost::asio::co_spawn(ex, race_side(st, 1, std::move(b)),
                          boost::asio::bind_cancellation_slot(st->sides[1].slot(), SideDone{st}));
  }
};

}  // namespace

Task<std::size_t> race_void(Task<void> a, Task<void> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  StartRace start{ex};
  auto raced = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::size_t)>(
      std::move(start), boost::asio::use_awaitable, std::move(a), std::move(b));
  co_return co_await std::move(raced);
}

}  // namespace detail

Task<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace runtime
