#include "runtime/wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace runtime::detail {

namespace {
enum class State { idle, parked, woken, cancelled };
using Handler = boost::asio::any_completion_handler<void()>;

// Note: any_completion_handler's move assignment in this Asio release copies its source into a
// wrapper of itself (endless recursion), so handlers are only ever move-constructed or swapped.
class ParkRegistry;
}  // namespace

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  std::mutex m;
  std::condition_variable cv;
  State state = State::idle;
  // Woken to be handed something (a mutex, a permit, room in a queue) rather than told that
  // something is there for the taking.
  bool handoff = false;
  // The parked coroutine; still held after a wake until the WakeBatch resumes it.
  Handler handler;
  boost::asio::any_io_executor ex;  // the parked coroutine's executor (its strand)
  boost::asio::cancellation_slot slot;
  // While parked: the registry of the coroutine's execution context, the neighbours in its list,
  // and the reference that keeps the waiter (and so the frame) alive there.
  ParkRegistry* registry = nullptr;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  WaiterPtr self;
};

namespace {

// The coroutines parked on one execution context, so that its shutdown can cancel and release them.
// Lock order: a waiter's lock, then the registry's.
class ParkRegistry : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ParkRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  // False once the context has shut down.
  bool add(Waiter& w) {
    std::lock_guard lock(m_);
    if (closed_)
      return false;
    w.self = w.shared_from_this();
    w.prev = nullptr;
    w.next = head_;
    if (head_)
      head_->prev = &w;
    head_ = &w;
    return true;
  }
  // Unlinks `w`; hands back the list's reference, to be dropped once the caller's locks are gone.
  WaiterPtr remove(Waiter& w) {
    std::lock_guard lock(m_);
    if (w.prev)
      w.prev->next = w.next;
    else if (head_ == &w)
      head_ = w.next;
    if (w.next)
      w.next->prev = w.prev;
    w.prev = w.next = nullptr;
    return std::move(w.self);
  }

  void abandon() {
    std::vector<WaiterPtr> parked;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      for (Waiter* w = head_; w; w = w->next)
        parked.push_back(w->shared_from_this());
    }
    // Cancel them all before releasing any: a released frame's destructors may wake or hand over to
    // another of them, which must then see it gone rather than post it.
    std::vector<Handler> frames;
    std::vector<WaiterPtr> refs;
    // A cancelled waiter can stay in a queue that outlives this context (a virtual clock's sleepers),
    // so its executor goes now, while the strand it refers to still exists; the waiter's own
    // destruction later must not touch the freed strand service.
    std::vector<boost::asio::any_io_executor> executors;
    for (auto& w : parked) {
      std::lock_guard lock(w->m);
      if (w->state != State::parked)
        continue;
      w->state = State::cancelled;
      if (w->registry)
        refs.push_back(std::exchange(w->registry, nullptr)->remove(*w));
      frames.emplace_back();
      frames.back().swap(w->handler);
      executors.push_back(std::exchange(w->ex, boost::asio::any_io_executor()));
      w->slot = {};
    }
    frames.clear();  // destroys the frames, with no lock held
    executors.clear();
    refs.clear();
    parked.clear();
  }

 private:
  void shutdown() override { abandon(); }

  std::mutex m_;
  bool closed_ = false;
  Waiter* head_ = nullptr;
};

boost::asio::execution_context::id ParkRegistry::id;

// The context a runtime thread serves and its registry, so a park there skips the service lookup.
thread_local boost::asio::execution_context* t_context = nullptr;
thread_local ParkRegistry* t_registry = nullptr;

ParkRegistry& registry_of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (&ctx == t_context)
    return *t_registry;
  return boost::asio::use_service<ParkRegistry>(ctx);
}

// Called with the waiter's lock held, as it leaves the parked state. The reference handed back must
// outlive that lock.
[[nodiscard]] WaiterPtr unregister(Waiter& w) {
  if (auto* r = std::exchange(w.registry, nullptr))
    return r->remove(w);
  return nullptr;
}

// Completes a park. Move-only on purpose: any_completion_handler's converting constructor would
// otherwise make a lambda holding it look copyable, and a copy would wrap the handler in itself.
struct Resume {
  Handler h;
  boost::asio::cancellation_slot slot;
  Resume(Handler h, boost::asio::cancellation_slot slot) : h(std::move(h)), slot(slot) {}
  Resume(Resume&&) noexcept = default;
  Resume(const Resume&) = delete;
  void operator()() {
    // Runs on the coroutine's strand, the same place cancellation is emitted from.
    if (slot.is_connected())
      slot.clear();
    std::move(h)();
  }
};

// Resumes the parked coroutine on its own executor, never inline: wakers hold their owner's lock.
void resume(Handler h, const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot) {
  boost::asio::post(ex, Resume(std::move(h), slot));
}

struct CancelPark {
  WaiterPtr w;
  void operator()(boost::asio::cancellation_type_t type) {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
      return;
    Handler h;
    WaiterPtr listed;
    boost::asio::any_io_executor ex;
    {
      std::lock_guard lock(w->m);
      if (w->state == State::woken && !w->handoff) {
        // Woken, but not resumed yet: the coroutine was stopped (it lost a race, its timeout
        // expired) before it could take what it was woken for. It must not take it now, or its
        // caller would drop it unseen; the item stays for the next receive. Its resumption is
        // already queued and finds the wait cancelled. A hand-off cannot be refused like this:
        // nothing else would pass it on, so that wait goes ahead.
        w->state = State::cancelled;
        return;
      }
      if (w->state != State::parked)
        return;
      w->state = State::cancelled;
      listed = unregister(*w);
      h.swap(w->handler);
      ex = std::exchange(w->ex, boost::asio::any_io_executor());
    }
    resume(std::move(h), ex, w->slot);
  }
};

}  // namespace

WaiterPtr make_waiter() {
  return std::make_shared<Waiter>();
}

namespace {
bool wake_as(Waiter& w, WakeBatch& batch, bool handoff) {
  WaiterPtr listed;
  std::lock_guard lock(w.m);
  if (w.state == State::woken || w.state == State::cancelled)
    return false;
  bool parked = w.state == State::parked;
  w.state = State::woken;
  w.handoff = handoff;
  w.cv.notify_all();
  if (parked) {
    listed = unregister(w);
    batch.add(w.shared_from_this());
  }
  return true;
}
}  // namespace

bool wake(Waiter& w, WakeBatch& batch) {
  return wake_as(w, batch, true);
}

void WakeBatch::flush() {
  auto woken = std::move(woken_);
  woken_.clear();
  for (auto& w : woken) {
    Handler h;
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_slot slot;
    {
      std::lock_guard lock(w->m);
      h.swap(w->handler);
      // The waiter may stay in a queue that outlives the runtime (a cancelled one is removed
      // lazily): it lets go of the strand once its coroutine is on its way.
      ex = std::exchange(w->ex, boost::asio::any_io_executor());
      slot = w->slot;
    }
    if (h)
      resume(std::move(h), ex, slot);
  }
}

void abandon_parked(boost::asio::execution_context& ctx) {
  boost::asio::use_service<ParkRegistry>(ctx).abandon();
}

void serve_on_this_thread(boost::asio::execution_context& ctx) {
  t_registry = &boost::asio::use_service<ParkRegistry>(ctx);
  t_context = &ctx;
}

boost::asio::awaitable<void> park_op(Waiter& waiter) {
  WaiterPtr w = waiter.shared_from_this();
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [w](auto handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        // Wrap first: the type-erased handler installs its own proxy in the coroutine's slot, so
        // our cancellation handler has to go into the proxy's slot, not the original one.
        Handler stored(std::move(handler));
        auto slot = stored.get_cancellation_slot();
        auto& registry = registry_of(ex);
        std::unique_lock lock(w->m);
        if (w->state == State::woken) {
          // Woken between registering and parking: resume at once, but still through the slot, so
          // that a stop that comes before the resumption is seen (see CancelPark).
          if (slot.is_connected()) {
            w->slot = slot;
            slot.template emplace<CancelPark>(CancelPark{w});
          }
          lock.unlock();
          resume(std::move(stored), ex, slot);
          return;
        }
        if (!registry.add(*w)) {
          // The context has shut down: nothing could ever resume this park.
          w->state = State::cancelled;
          lock.unlock();
          resume(std::move(stored), ex, {});
          return;
        }
        w->registry = &registry;
        w->state = State::parked;
        w->ex = ex;
        if (slot.is_connected()) {
          w->slot = slot;
          slot.template emplace<CancelPark>(CancelPark{w});
        }
        w->handler.swap(stored);
      },
      boost::asio::use_awaitable);
}

bool park_result(Waiter& w, bool aborted_early) {
  WaiterPtr listed;
  std::lock_guard lock(w.m);
  if (aborted_early && w.state != State::woken) {
    listed = unregister(w);
    w.state = State::cancelled;
  }
  return w.state == State::woken;
}

void block(Waiter& w) {
  std::unique_lock lock(w.m);
  w.cv.wait(lock, [&] { return w.state == State::woken; });
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "cancelled");
}

void WaitQueue::remove(const WaiterPtr& w) {
  auto it = std::find(q_.begin(), q_.end(), w);
  if (it != q_.end())
    q_.erase(it);
}

bool WaitQueue::wake_one(WakeBatch& batch) {
  while (!q_.empty()) {
    WaiterPtr w = std::move(q_.front());
    q_.pop_front();
    if (wake_as(*w, batch, true))
      return true;
  }
  return false;
}

void WaitQueue::wake_all(WakeBatch& batch) {
  auto all = std::move(q_);
  q_.clear();
  for (auto& w : all)
    wake_as(*w, batch, false);
}

}  // namespace runtime::detail
