#include "runtime/sync.hpp"

#include "runtime/channels.hpp"

namespace runtime {

// ---- AsyncMutex

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // A successful wake means unlock() handed the mutex over to us.
  auto take = [this] { return !std::exchange(locked_, true); };
  auto give_back = [this] { unlock(); };
  co_await detail::wait_for_grant(m_, waiters_, take, give_back);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_)
    return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(m_);
  return locked_;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  detail::WakeBatch wakes;
  std::lock_guard lock(m_);
  // wake_one skips waiters that were cancelled meanwhile; the first live one now owns the mutex.
  if (!waiters_.wake_one(wakes))
    locked_ = false;
}

// ---- Semaphore

Task<Semaphore::Permit> Semaphore::acquire() {
  // A successful wake means add_permits() passed a permit on to us.
  auto take = [this] {
    if (permits_ == 0 || !waiters_.empty())
      return false;
    --permits_;
    return true;
  };
  auto give_back = [this] { add_permits(1); };
  co_await detail::wait_for_grant(m_, waiters_, take, give_back);
  co_return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(m_);
  if (permits_ == 0 || !waiters_.empty())
    return std::nullopt;
  --permits_;
  return Permit(this);
}

void Semaphore::add_permits(std::size_t n) {
  detail::WakeBatch wakes;
  std::lock_guard lock(m_);
  for (; n > 0; --n) {
    if (!waiters_.wake_one(wakes))
      break;
  }
  permits_ += n;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(m_);
  return permits_;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

// ---- Notify

void Notify::notify_all() {
  detail::WakeBatch wakes;
  std::lock_guard lock(m_);
  waiters_.wake_all(wakes);
}

Task<void> Notify::notified() {
  // Never satisfied at once: only a notify_all after registering counts.
  auto never = [] { return false; };
  auto nothing = [] {};
  co_await detail::wait_for_grant(m_, waiters_, never, nothing);
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

}  // namespace runtime
