#include "runtime/sync.hpp"

#include "runtime/channels.hpp"

namespace runtime {

// ---- AsyncMutex

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto w = detail::make_waiter();
  {
    std::lock_guard lock(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push(w);
  }
  // A successful wake means unlock() handed the mutex over to us.
  bool aborted = false;
  try {
    co_await detail::park_op(*w);
  } catch (const boost::system::system_error&) {
    aborted = true;
  }
  if (detail::park_result(*w, aborted))
    co_return Guard(this);
  {
    std::lock_guard lock(m_);
    waiters_.remove(w);
  }
  detail::throw_cancelled();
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
  std::lock_guard lock(m_);
  // wake_one skips waiters that were cancelled meanwhile; the first live one now owns the mutex.
  if (!waiters_.wake_one())
    locked_ = false;
}

// ---- Semaphore

Task<Semaphore::Permit> Semaphore::acquire() {
  auto w = detail::make_waiter();
  {
    std::lock_guard lock(m_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return Permit(this);
    }
    waiters_.push(w);
  }
  bool aborted = false;
  try {
    co_await detail::park_op(*w);
  } catch (const boost::system::system_error&) {
    aborted = true;
  }
  if (detail::park_result(*w, aborted))
    co_return Permit(this);
  {
    std::lock_guard lock(m_);
    waiters_.remove(w);
  }
  detail::throw_cancelled();
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(m_);
  if (permits_ == 0 || !waiters_.empty())
    return std::nullopt;
  --permits_;
  return Permit(this);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(m_);
  for (; n > 0; --n) {
    if (!waiters_.wake_one())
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
  std::lock_guard lock(m_);
  waiters_.wake_all();
}

Task<void> Notify::notified() {
  auto w = detail::make_waiter();
  {
    std::lock_guard lock(m_);
    waiters_.push(w);
  }
  bool aborted = false;
  try {
    co_await detail::park_op(*w);
  } catch (const boost::system::system_error&) {
    aborted = true;
  }
  if (detail::park_result(*w, aborted))
    co_return;
  {
    std::lock_guard lock(m_);
    waiters_.remove(w);
  }
  detail::throw_cancelled();
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

}  // namespace runtime
