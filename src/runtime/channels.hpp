#pragma once
// Channels between tasks: one-shot (single and shared), bounded and unbounded queues, a watch cell
// and a broadcast notifier. All are safe to use from any thread; every wait is cancellable and an
// abandoned wait takes nothing with it.
//
// Closing rules that callers rely on:
// - A one-shot whose sender goes unsent closes: every waiter gets `Closed`.
// - A queue keeps its buffered items after every sender has gone (or after the receiver closed it):
//   the receiver reads them all before it sees `Closed`.
// - A watch subscriber always sees "changed" before "publisher gone", so the final value published
//   just before the last publisher went is never lost. Quick publishes may coalesce.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace runtime {

// The other side has gone (or the channel was closed) and nothing is left to receive.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

enum class TryRecvError { empty, closed };

namespace detail {

// What every channel end shares: a handle on the channel's state that lets go of it through
// `Self::release(State&)` when the end is destroyed or assigned over. `release` runs with no lock
// held and takes the state's lock itself.
template <class State, class Self>
class End {
 public:
  End(End&&) noexcept = default;
  End& operator=(End&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }

 protected:
  End() = default;
  explicit End(std::shared_ptr<State> st) : st_(std::move(st)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  ~End() { drop(); }

  // Lets go of the state; the end is empty afterwards.
  void drop() {
    if (!st_)
      return;
    auto st = std::move(st_);  // keeps the state alive until its lock is released
    Self::release(*st);
  }

  std::shared_ptr<State> st_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// One-shot: one value, one receiver.

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  WaitQueue waiters;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender : public detail::End<detail::OneShotState<T>, OneShotSender<T>> {
  using Base = detail::End<detail::OneShotState<T>, OneShotSender<T>>;
  friend Base;
  using Base::st_;

 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : Base(std::move(st)) {}

  // Delivers the value; hands it back when the receiver has gone. The sender is spent either way.
  std::expected<void, T> send(T v) {
    if (!st_)
      return std::unexpected(std::move(v));
    auto st = std::move(st_);
    detail::WakeBatch wakes;
    std::lock_guard lock(st->m);
    st->sender_gone = true;
    if (st->receiver_gone) {
      st->waiters.wake_all(wakes);
      return std::unexpected(std::move(v));
    }
    st->value.emplace(std::move(v));
    st->sent = true;
    st->waiters.wake_all(wakes);
    return {};
  }

  // True once the receiver has gone.
  bool is_closed() const {
    if (!st_)
      return true;
    std::lock_guard lock(st_->m);
    return st_->receiver_gone;
  }

 private:
  static void release(detail::OneShotState<T>& st) {
    detail::WakeBatch wakes;
    std::lock_guard lock(st.m);
    st.sender_gone = true;
    st.waiters.wake_all(wakes);
  }
};

template <class T>
class OneShotReceiver : public detail::End<detail::OneShotState<T>, OneShotReceiver<T>> {
  using Base = detail::End<detail::OneShotState<T>, OneShotReceiver<T>>;
  friend Base;
  using Base::st_;

 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : Base(std::move(st)) {}

  // The value, or Closed when the sender went unsent (or the value was already taken).
  Task<std::expected<T, Closed>> recv() {
    if (!st_)
      co_return std::unexpected(Closed{});
    auto st = st_;
    co_return co_await detail::wait_for(st->m, st->waiters, [&] { return take(*st); });
  }

  // For threads outside the worker pool.
  std::expected<T, Closed> blocking_recv() {
    if (!st_)
      return std::unexpected(Closed{});
    auto st = st_;
    return detail::wait_for_blocking(st->m, st->waiters, [&] { return take(*st); });
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!st_)
      return std::unexpected(TryRecvError::closed);
    std::lock_guard lock(st_->m);
    if (st_->value) {
      auto v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_gone ? TryRecvError::closed : TryRecvError::empty);
  }

 private:
  static std::optional<std::expected<T, Closed>> take(detail::OneShotState<T>& st) {
    if (st.value) {
      std::expected<T, Closed> v(std::move(*st.value));
      st.value.reset();
      return v;
    }
    if (st.sender_gone)
      return std::expected<T, Closed>(std::unexpect);
    return std::nullopt;
  }
  static void release(detail::OneShotState<T>& st) {
    std::lock_guard lock(st.m);
    st.receiver_gone = true;
  }
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShot<T> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------------
// Shared one-shot: one value, any number of waiters; waiting copies it and never consumes it.

namespace detail {
template <class T>
struct SharedOneShotState {
  std::mutex m;
  WaitQueue waiters;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class SharedOneShotSender : public detail::End<detail::SharedOneShotState<T>, SharedOneShotSender<T>> {
  using Base = detail::End<detail::SharedOneShotState<T>, SharedOneShotSender<T>>;
  friend Base;
  using Base::st_;

 public:
  SharedOneShotSender() = default;
  explicit SharedOneShotSender(std::shared_ptr<detail::SharedOneShotState<T>> st) : Base(std::move(st)) {}

  // Stores the value for every current and later waiter. The sender is spent; false if it was.
  bool send(T v) {
    if (!st_)
      return false;
    auto st = std::move(st_);
    detail::WakeBatch wakes;
    std::lock_guard lock(st->m);
    st->value.emplace(std::move(v));
    st->sender_gone = true;
    st->waiters.wake_all(wakes);
    return true;
  }

 private:
  static void release(detail::SharedOneShotState<T>& st) {
    detail::WakeBatch wakes;
    std::lock_guard lock(st.m);
    st.sender_gone = true;
    st.waiters.wake_all(wakes);
  }
};

template <class T>
class SharedOneShot {
 public:
  SharedOneShot() = default;
  explicit SharedOneShot(std::shared_ptr<detail::SharedOneShotState<T>> st) : st_(std::move(st)) {}

  // A copy of the value, or Closed when the sender went unsent. Abandoning the wait (for example
  // through `timeout`) leaves the outcome in place for the other waiters and later calls.
  Task<std::expected<T, Closed>> wait() const {
    if (!st_)
      co_return std::unexpected(Closed{});
    auto st = st_;
    co_return co_await detail::wait_for(st->m, st->waiters, [&] { return peek(*st); });
  }

  std::expected<T, Closed> blocking_wait() const {
    if (!st_)
      return std::unexpected(Closed{});
    auto st = st_;
    return detail::wait_for_blocking(st->m, st->waiters, [&] { return peek(*st); });
  }

  // The outcome if it is settled, else nullopt.
  std::optional<std::expected<T, Closed>> try_get() const {
    if (!st_)
      return std::expected<T, Closed>(std::unexpect);
    std::lock_guard lock(st_->m);
    return peek(*st_);
  }

 private:
  static std::optional<std::expected<T, Closed>> peek(detail::SharedOneShotState<T>& st) {
    if (st.value)
      return std::expected<T, Closed>(*st.value);
    if (st.sender_gone)
      return std::expected<T, Closed>(std::unexpect);
    return std::nullopt;
  }
  std::shared_ptr<detail::SharedOneShotState<T>> st_;
};

template <class T>
struct SharedOneShotPair {
  SharedOneShotSender<T> sender;
  SharedOneShot<T> receiver;
};

template <class T>
SharedOneShotPair<T> shared_oneshot() {
  auto st = std::make_shared<detail::SharedOneShotState<T>>();
  return SharedOneShotPair<T>{SharedOneShotSender<T>(st), SharedOneShot<T>(st)};
}

// ---------------------------------------------------------------------------------------------------
// Multi-producer, single-consumer queue, bounded or unbounded.

namespace detail {
template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_gone = false;
  bool closed = false;  // the receiver refuses further items
  WaitQueue receivers;  // the receiver waiting for an item
  WaitQueue senders_waiting;

  bool accepting() const { return !receiver_gone && !closed; }
  bool has_room() const { return capacity == 0 || items.size() < capacity; }
};
}  // namespace detail

template <class T>
struct TrySendError {
  enum Kind { full, closed } kind;
  T value;  // handed back
};

template <class T>
class Sender : public detail::End<detail::ChannelState<T>, Sender<T>> {
  using Base = detail::End<detail::ChannelState<T>, Sender<T>>;
  friend Base;
  using Base::st_;

 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : Base(std::move(st)) {}
  Sender(const Sender& o) : Base(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    Base::operator=(std::move(o));
    return *this;
  }

  // Waits for room; Closed when the receiver has gone or closed the channel.
  Task<std::expected<void, Closed>> send(T v) {
    if (!st_)
      co_return std::unexpected(Closed{});
    auto st = st_;
    co_return co_await detail::wait_for(
        st->m, st->senders_waiting,
        [&](detail::WakeBatch& wakes) -> std::optional<std::expected<void, Closed>> {
          if (!st->accepting())
            return std::expected<void, Closed>(std::unexpect);
          if (!st->has_room())
            return std::nullopt;
          st->items.push_back(std::move(v));
          st->receivers.wake_all(wakes);
          return std::expected<void, Closed>{};
        });
  }

  std::expected<void, TrySendError<T>> try_send(T v) {
    if (!st_)
      return std::unexpected(TrySendError<T>{TrySendError<T>::closed, std::move(v)});
    detail::WakeBatch wakes;
    std::lock_guard lock(st_->m);
    if (!st_->accepting())
      return std::unexpected(TrySendError<T>{TrySendError<T>::closed, std::move(v)});
    if (!st_->has_room())
      return std::unexpected(TrySendError<T>{TrySendError<T>::full, std::move(v)});
    st_->items.push_back(std::move(v));
    st_->receivers.wake_all(wakes);
    return {};
  }

  bool is_closed() const {
    if (!st_)
      return true;
    std::lock_guard lock(st_->m);
    return !st_->accepting();
  }

 private:
  static void release(detail::ChannelState<T>& st) {
    detail::WakeBatch wakes;
    std::lock_guard lock(st.m);
    if (--st.senders == 0)
      st.receivers.wake_all(wakes);
  }
};

template <class T>
class Receiver : public detail::End<detail::ChannelState<T>, Receiver<T>> {
  using Base = detail::End<detail::ChannelState<T>, Receiver<T>>;
  friend Base;
  using Base::st_;

 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : Base(std::move(st)) {}

  // The next item; Closed only once the buffer is empty and no sender is left (or it was closed).
  Task<std::expected<T, Closed>> recv() {
    if (!st_)
      co_return std::unexpected(Closed{});
    auto st = st_;
    co_return co_await detail::wait_for(st->m, st->receivers,
                                        [&](detail::WakeBatch& wakes) { return take(*st, wakes); });
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!st_)
      return std::unexpected(TryRecvError::closed);
    detail::WakeBatch wakes;
    std::lock_guard lock(st_->m);
    if (auto r = take(*st_, wakes)) {
      if (*r)
        return std::move(**r);
      return std::unexpected(TryRecvError::closed);
    }
    return std::unexpected(TryRecvError::empty);
  }

  // Refuses further items; those already buffered can still be received.
  void close() {
    if (!st_)
      return;
    detail::WakeBatch wakes;
    std::lock_guard lock(st_->m);
    st_->closed = true;
    st_->senders_waiting.wake_all(wakes);
    st_->receivers.wake_all(wakes);
  }

  std::size_t size() const {
    if (!st_)
      return 0;
    std::lock_guard lock(st_->m);
    return st_->items.size();
  }

 private:
  static std::optional<std::expected<T, Closed>> take(detail::ChannelState<T>& st, detail::WakeBatch& wakes) {
    if (!st.items.empty()) {
      std::expected<T, Closed> v(std::move(st.items.front()));
      st.items.pop_front();
      if (st.capacity != 0)
        st.senders_waiting.wake_one(wakes);
      return v;
    }
    if (st.senders == 0 || st.closed)
      return std::expected<T, Closed>(std::unexpect);
    return std::nullopt;
  }
  static void release(detail::ChannelState<T>& st) {
    // The buffered items may hold channel ends of their own, whose release takes other locks and
    // may wake others: destroy them after this lock is released.
    std::deque<T> items;
    detail::WakeBatch wakes;
    std::lock_guard lock(st.m);
    st.receiver_gone = true;
    items.swap(st.items);
    st.senders_waiting.wake_all(wakes);
  }
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;

  // A queue holding at most `capacity` items (at least 1); `send` waits for room.
  static Channel bounded(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>();
    st->capacity = capacity == 0 ? 1 : capacity;
    return Channel{Sender<T>(st), Receiver<T>(st)};
  }
  static Channel unbounded() {
    auto st = std::make_shared<detail::ChannelState<T>>();
    return Channel{Sender<T>(st), Receiver<T>(st)};
  }
};

template <class T>
Channel<T> channel(std::size_t capacity) {
  return Channel<T>::bounded(capacity);
}
template <class T>
Channel<T> unbounded_channel() {
  return Channel<T>::unbounded();
}

// ---------------------------------------------------------------------------------------------------
// Watch cell: the latest value, with change notification.

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t publishers = 1;
  std::size_t subscribers = 1;
  WaitQueue waiters;

  void bump(WakeBatch& wakes) {
    ++version;
    waiters.wake_all(wakes);
  }
};
}  // namespace detail

template <class T>
class WatchSubscriber;

template <class T>
class WatchPublisher : public detail::End<detail::WatchState<T>, WatchPublisher<T>> {
  using Base = detail::End<detail::WatchState<T>, WatchPublisher<T>>;
  friend Base;
  using Base::st_;

 public:
  WatchPublisher() = default;
  explicit WatchPublisher(std::shared_ptr<detail::WatchState<T>> st) : Base(std::move(st)) {}
  WatchPublisher(const WatchPublisher& o) : Base(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->publishers;
    }
  }
  WatchPublisher(WatchPublisher&&) noexcept = default;
  WatchPublisher& operator=(WatchPublisher o) noexcept {
    Base::operator=(std::move(o));
    return *this;
  }

  // Publishes and wakes every subscriber, even when the value is equal to the last one. With no
  // subscriber left the value is handed back and the cell stays as it was. Never blocks.
  std::expected<void, T> publish(T v) {
    if (!st_)
      return std::unexpected(std::move(v));
    detail::WakeBatch wakes;
    std::lock_guard lock(st_->m);
    if (st_->subscribers == 0)
      return std::unexpected(std::move(v));
    // The old value is destroyed after the lock is released: it may hold channel ends itself.
    std::swap(st_->value, v);
    st_->bump(wakes);
    return {};
  }

  // Stores the value whether or not anybody follows; returns the previous one.
  T publish_replace(T v) {
    detail::WakeBatch wakes;
    std::lock_guard lock(st_->m);
    std::swap(st_->value, v);
    st_->bump(wakes);
    return v;
  }

  // Changes the value in place (under the cell's lock; `f` must not block) and wakes everyone.
  template <class F>
  void modify(F&& f) {
    detail::WakeBatch wakes;
    std::lock_guard lock(st_->m);
    std::forward<F>(f)(st_->value);
    st_->bump(wakes);
  }

  T current() const {
    std::lock_guard lock(st_->m);
    return st_->value;
  }

  // A new subscriber that counts the current value as seen.
  WatchSubscriber<T> subscribe() const;

  std::size_t subscriber_count() const {
    std::lock_guard lock(st_->m);
    return st_->subscribers;
  }

 private:
  static void release(detail::WatchState<T>& st) {
    detail::WakeBatch wakes;
    std::lock_guard lock(st.m);
    if (--st.publishers == 0)
      st.waiters.wake_all(wakes);
  }
};

template <class T>
class WatchSubscriber : public detail::End<detail::WatchState<T>, WatchSubscriber<T>> {
  using Base = detail::End<detail::WatchState<T>, WatchSubscriber<T>>;
  friend Base;
  using Base::st_;

 public:
  WatchSubscriber() = default;
  WatchSubscriber(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : Base(std::move(st)), seen_(seen) {}
  // A copy keeps the original's "seen" version: a late subscriber made from a subscriber that never
  // looked sees the current value as a change.
  WatchSubscriber(const WatchSubscriber& o) : Base(o.st_), seen_(o.seen_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->subscribers;
    }
  }
  WatchSubscriber(WatchSubscriber&& o) noexcept : Base(std::move(o)), seen_(o.seen_) {}
  WatchSubscriber& operator=(WatchSubscriber o) noexcept {
    Base::operator=(std::move(o));
    seen_ = o.seen_;
    return *this;
  }

  // Returns once a version newer than the one last seen exists (and marks it seen), or Closed when
  // there is none and every publisher has gone. The version is checked first, so a value published
  // right before the last publisher left is still reported.
  Task<std::expected<void, Closed>> changed() {
    if (!st_)
      co_return std::unexpected(Closed{});
    auto st = st_;
    co_return co_await detail::wait_for(st->m, st->waiters,
                                        [&]() -> std::optional<std::expected<void, Closed>> {
                                          if (st->version != seen_) {
                                            seen_ = st->version;
                                            return std::expected<void, Closed>{};
                                          }
                                          if (st->publishers == 0)
                                            return std::expected<void, Closed>(std::unexpect);
                                          return std::nullopt;
                                        });
  }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(st_->m);
    return st_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->m);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->m);
    return st_->version != seen_;
  }
  bool publisher_gone() const {
    std::lock_guard lock(st_->m);
    return st_->publishers == 0;
  }

 private:
  static void release(detail::WatchState<T>& st) {
    std::lock_guard lock(st.m);
    --st.subscribers;
  }
  std::uint64_t seen_ = 0;
};

template <class T>
WatchSubscriber<T> WatchPublisher<T>::subscribe() const {
  std::lock_guard lock(st_->m);
  ++st_->subscribers;
  return WatchSubscriber<T>(st_, st_->version);
}

template <class T>
struct Watch {
  WatchPublisher<T> publisher;
  WatchSubscriber<T> subscriber;
};

// A cell holding `initial`, counted as already seen by the first subscriber.
template <class T>
Watch<T> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return Watch<T>{WatchPublisher<T>(st), WatchSubscriber<T>(st, 0)};
}

// ---------------------------------------------------------------------------------------------------
// Notify: wakes every coroutine waiting right now; stores nothing for later waiters.

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_all();
  // Waits for the next notify_all after this wait registered.
  Task<void> notified();
  // Waits until `pred()` holds. `pred` is checked under the notifier's lock after registering, so a
  // notifier that makes it true and then calls notify_all can never be missed.
  template <class Pred>
  Task<void> wait_until(Pred pred) {
    co_await detail::wait_for(m_, waiters_, [&]() -> std::optional<bool> {
      if (pred())
        return true;
      return std::nullopt;
    });
  }
  std::size_t waiter_count() const;

 private:
  mutable std::mutex m_;
  detail::WaitQueue waiters_;
};

}  // namespace runtime
