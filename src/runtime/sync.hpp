#pragma once
// Async locks: a FIFO mutex and a counting semaphore whose waits suspend a coroutine, not a thread.
//
// Both hand ownership directly to the oldest live waiter on release, so a newcomer never overtakes
// someone already waiting, and `try_lock`/`try_acquire` fail while anyone waits. A wait abandoned
// by cancellation (a lost race, an expired timeout, an aborted task) leaves the queue without taking
// the lock or a permit; one that was granted just before it was cancelled returns its guard, and the
// guard's destructor gives the grant back as the coroutine unwinds. A grant that reaches a coroutine
// whose frame is then destroyed unrun (the runtime shut down) goes back the same way.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return m_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() {
      if (auto* m = std::exchange(m_, nullptr))
        m->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits in FIFO order; cancellable.
  Task<Guard> lock();
  // Succeeds only when the mutex is free and nobody is waiting.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  void unlock();

  mutable std::mutex m_;
  bool locked_ = false;  // stays true while ownership passes from one holder to the next waiter
  detail::WaitQueue waiters_;
};

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }

    bool valid() const noexcept { return s_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    void release() {
      if (auto* s = std::exchange(s_, nullptr))
        s->add_permits(1);
    }
    // Keeps the permit taken for good.
    void forget() noexcept { s_ = nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : s_(s) {}
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits in FIFO order; cancellable without losing a permit.
  Task<Permit> acquire();
  std::optional<Permit> try_acquire();
  // Returns permits; each goes to the oldest live waiter first.
  void add_permits(std::size_t n);
  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  mutable std::mutex m_;
  std::size_t permits_;
  detail::WaitQueue waiters_;
};

}  // namespace runtime
