#pragma once
// The managed-state registry: one shared instance per type for the life of the application.
//
// The first registration of a type wins; a later one is discarded and reported as `false`, so a
// subsystem that registers "its" state a second time cannot replace what others already hold. States
// are destroyed when the application exits, newest first (the log guard is registered first and so
// flushes last).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/panic.hpp"

namespace framework {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  ~StateRegistry() { clear(); }

  // Registers `value` unless a state of type T exists already; true when it was registered.
  template <typename T>
  bool manage(T value) {
    return manage_shared<T>(std::make_shared<T>(std::move(value)));
  }
  // Builds the state in place (for types that cannot move, such as those holding a mutex). The
  // arguments are only used when no state of type T exists yet.
  template <typename T, typename... Args>
  bool manage_with(Args&&... args) {
    if (has<T>())
      return false;
    // Built outside the lock: a constructor may itself look at other states.
    return manage_shared<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <typename T>
  bool manage_shared(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (closed_ || states_.contains(typeid(T)))
      return false;
    insert_locked(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    return true;
  }

  // The state of type T, or null when none is registered (or the application has exited). The
  // counted reference stays valid after the registry let go at exit: tasks and blocking jobs run on
  // while the exit clears the states, so a lookup holds what it found for as long as it uses it.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(typeid(T));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // The state of type T, borrowed, for code that runs while the application does (set-up, commands,
  // run events on the main thread); asking for a state that was never registered is a programming
  // error.
  template <typename T>
  T& state() const {
    if (const auto found = try_state<T>())
      return *found;
    base::panic(std::string("state not managed for type ") + typeid(T).name() +
                "; it must be registered with manage() first");
  }
  template <typename T>
  bool has() const {
    return try_state<T>() != nullptr;
  }

  // Drops every state, newest first, and refuses later registrations.
  void clear() {
    std::vector<std::shared_ptr<void>> order;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      order.swap(order_);
      states_.clear();
    }
    while (!order.empty())
      order.pop_back();
  }

 private:
  void insert_locked(std::type_index type, std::shared_ptr<void> state) {
    order_.push_back(state);
    states_.emplace(type, std::move(state));
  }

  mutable std::mutex mutex_;  // short lookups only; never held while a state is built or destroyed
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::shared_ptr<void>> order_;
  bool closed_ = false;
};

}  // namespace framework
