#pragma once
// A mutex that owns the data it guards and becomes poisoned when a holder fails.
//
// Several shared states must stop being used after a thread failed while changing them: the
// half-written fields cannot be trusted. A guard destroyed while an exception unwinds through its
// scope (or after `poison()`) marks the mutex poisoned for good; every later `lock()` reports it, and
// each caller answers with its own sentence. Callers that may take over the data anyway use
// `lock_ignoring_poison()`.
//
// A lock may carry its place in the lock order (base/lock_rank.hpp), given first at construction;
// debug builds check every ranked lock the thread takes, try_lock and lock_ignoring_poison included.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "base/lock_rank.hpp"

namespace base {

enum class LockError {
  poisoned,     // a previous holder failed; the data may be half-changed
  would_block,  // try_lock only: another holder has it
};

inline const char* to_string(LockError e) {
  return e == LockError::poisoned ? "lock poisoned" : "lock would block";
}

namespace detail {
class PoisonFlag {
 public:
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  void clear() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};
}  // namespace detail

template <typename T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_(other.exceptions_),
          poison_on_release_(other.poison_on_release_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    T& get() const noexcept { return owner_->value_; }

    // Marks the mutex poisoned when this guard goes, as if the holder had failed.
    void poison() noexcept { poison_on_release_ = true; }
    void unlock() noexcept { release(); }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) noexcept : owner_(owner), exceptions_(std::uncaught_exceptions()) {
      owner_->rank_.taken();
    }
    void release() noexcept {
      if (owner_ == nullptr)
        return;
      if (poison_on_release_ || std::uncaught_exceptions() > exceptions_)
        owner_->poison_.set();
      owner_->rank_.released();
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }
    Mutex* owner_;
    int exceptions_;
    bool poison_on_release_ = false;
  };

  Mutex() = default;
  template <typename... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Mutex(T value) : value_(std::move(value)) {}
  explicit Mutex(LockRank rank) : rank_(rank) {}
  Mutex(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}
  template <typename... Args>
  Mutex(LockRank rank, std::in_place_t, Args&&... args) : rank_(rank), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  std::expected<Guard, LockError> lock() {
    rank_.check();
    mutex_.lock();
    Guard guard(this);
    if (poison_.is_set())
      return std::unexpected(LockError::poisoned);
    return guard;
  }

  // Checked like `lock()`: it cannot wait in a circle, but a wrong order is wrong either way.
  std::expected<Guard, LockError> try_lock() {
    rank_.check();
    if (!mutex_.try_lock())
      return std::unexpected(LockError::would_block);
    Guard guard(this);
    if (poison_.is_set())
      return std::unexpected(LockError::poisoned);
    return guard;
  }

  // For callers that keep using the data after a failure (or repair it).
  Guard lock_ignoring_poison() {
    rank_.check();
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const noexcept { return poison_.is_set(); }
  void clear_poison() noexcept { poison_.clear(); }

 private:
  std::mutex mutex_;
  detail::PoisonFlag poison_;
  [[no_unique_address]] detail::RankSlot rank_;
  T value_{};
};

// Reader-writer form: many readers or one writer; a writer that fails poisons it.
template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (!owner_)
        return;
      owner_->rank_.released();
      owner_->mutex_.unlock_shared();
    }
    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* o) noexcept : owner_(o) { owner_->rank_.taken(); }
    RwLock* owner_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (!owner_)
        return;
      if (std::uncaught_exceptions() > exceptions_)
        owner_->poison_.set();
      owner_->rank_.released();
      owner_->mutex_.unlock();
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* o) noexcept : owner_(o), exceptions_(std::uncaught_exceptions()) {
      owner_->rank_.taken();
    }
    RwLock* owner_;
    int exceptions_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  explicit RwLock(LockRank rank) : rank_(rank) {}
  RwLock(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}

  // Readers are checked as writers are: a second read of the same lock on one thread is refused too,
  // since a writer waiting between the two would hold both up for good.
  std::expected<ReadGuard, LockError> read() {
    rank_.check();
    mutex_.lock_shared();
    ReadGuard g(this);
    if (poison_.is_set())
      return std::unexpected(LockError::poisoned);
    return g;
  }
  std::expected<WriteGuard, LockError> write() {
    rank_.check();
    mutex_.lock();
    WriteGuard g(this);
    if (poison_.is_set())
      return std::unexpected(LockError::poisoned);
    return g;
  }
  bool is_poisoned() const noexcept { return poison_.is_set(); }

 private:
  std::shared_mutex mutex_;
  detail::PoisonFlag poison_;
  [[no_unique_address]] detail::RankSlot rank_;
  T value_{};
};

}  // namespace base
