#include "runtime/runtime.hpp"

#include <thread>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

// An io_context whose pending handlers can be destroyed on demand, so that shutdown() (not only the
// destructor) releases the frames of unfinished tasks and their joiners learn of it.
namespace {
struct Context : boost::asio::io_context {
  using boost::asio::io_context::io_context;
  void destroy_pending() { boost::asio::execution_context::shutdown(); }
};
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
  std::vector<std::thread> threads;
  bool stopped = false;
};

Runtime::Runtime(Options options)
    : pools_(std::make_unique<Pools>(options)), stopping_(std::make_shared<std::atomic<bool>>(false)) {
  auto start = [this](Context& ctx, bool worker, std::string name) {
    pools_->threads.emplace_back([this, &ctx, worker, name = std::move(name)] {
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
    });
  };
  for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i)
    start(pools_->workers, true, "rt-worker-" + std::to_string(i));
  for (std::size_t i = 0; i < std::max<std::size_t>(options.blocking_threads, 1); ++i)
    start(pools_->blocking, false, "rt-blocking-" + std::to_string(i));
}

Runtime::~Runtime() {
  shutdown();
}

boost::asio::any_io_executor Runtime::executor() {
  return pools_->workers.get_executor();
}
boost::asio::io_context& Runtime::io_context() {
  return pools_->workers;
}
boost::asio::any_io_executor Runtime::new_strand() {
  return boost::asio::make_strand(pools_->workers);
}
boost::asio::any_io_executor Runtime::blocking_executor() {
  return pools_->blocking.get_executor();
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  // move_only_function is not copyable, and Asio handlers must be movable only; wrap it anyway so
  // the handler type stays simple.
  boost::asio::post(pools_->blocking, [job = std::move(job)]() mutable { job(); });
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (pools_->stopped)
    return;
  pools_->stopped = true;
  stopping_->store(true, std::memory_order_release);
  pools_->worker_guard.reset();
  pools_->blocking_guard.reset();
  pools_->workers.stop();
  pools_->blocking.stop();
  for (auto& t : pools_->threads)
    if (t.joinable())
      t.join();
  pools_->threads.clear();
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

Task<std::size_t> race_void(Task<void> a, Task<void> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(a), boost::asio::deferred),
          boost::asio::co_spawn(ex, std::move(b), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  std::size_t winner = order[0];
  std::exception_ptr e = winner == 0 ? e0 : e1;
  if (e)
    std::rethrow_exception(e);
  co_return winner;
}

}  // namespace detail

Task<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace runtime
